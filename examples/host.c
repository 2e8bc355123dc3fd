/* host.c - a whole host of the filter in one file, to read before writing one's own: it loads the
 * library at run time, writes a 1-bit Group 4 page, then appends an 8-bit LZW page to the file.
 * Usage: vavevar_example OUT.tif [LIBRARY]; OUT.tif is replaced; exit status 0 when all went right.
 *
 * A handle is a small number by which the library names something it keeps for the host: an
 * option block or an open job. The host never sees behind it; it passes the number back. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "vavevar.h"

/* The entry points this host calls, looked up by name in the loaded library. */
typedef struct FILTER {
    const char *(*lpfnGetExt)(FILTERINFO *);
    uint16_t (*lpfnBeginWrite)(const char *, const BITMAPINFOHEADER *, uint16_t, uint32_t *);
    int16_t (*lpfnWriteBlock)(uint16_t, uint16_t, int16_t, const void *, STATUSINFO *);
    int16_t (*lpfnEndWrite)(uint16_t, uint32_t);
    uint16_t (*lpfnOptCreate)(char *);
    uint16_t (*lpfnOptSet)(uint16_t, const char *, const char *);
    uint16_t (*lpfnOptFree)(uint16_t);
} FILTER;

/* A DIB (device-independent bitmap) as the filter takes it: the 40-byte BITMAPINFOHEADER with
 * its palette right behind it (2 colours for 1 bit, 256 for 8 bits, none for 24 bits), and the
 * pixel rows apart. Rows lie bottom-up: the first row in memory is the picture's bottom row.
 * Each row is padded to a multiple of 4 bytes, its stride. */
typedef struct DIBHEADER {
    BITMAPINFOHEADER bmih;
    RGBQUAD aPalette[256];
} DIBHEADER;

enum { kWidth = 200, kHeight = 100, kBlockRows = 16 };
static uint8_t abBits[kHeight * kWidth]; /* room for either page's rows */
static int bFilterFailed; /* set by the error callback: a job can fail inside any call */

/* The filter reports errors here as codes; the texts are the header's. */
static int16_t OnFilterError(uint16_t hFilterInst, uint16_t wCode, const char *lpszModule,
                             const char *lpszFile) {
    const char *lpszText = vavevar_message_text(wCode);
    fprintf(stderr, "%s (instance %u): %s: %s\n", lpszModule, hFilterInst, lpszFile,
            lpszText != NULL ? lpszText : "unknown error");
    bFilterFailed = 1;
    return 0;
}

/* The filter calls this now and then while it takes rows; returning 0 would stop it. */
static int16_t OnProgress(int16_t nZero, int16_t nPercent, uint32_t dwPage) {
    (void)nZero;
    printf("page %u: %d%%\n", dwPage, nPercent);
    return 1;
}

/* dlsym gives a data pointer; POSIX lets it be assigned to the function pointer it names. */
static int LoadFilter(const char *lpszPath, FILTER *f) {
    void *hLib = dlopen(lpszPath, RTLD_NOW | RTLD_LOCAL);
    if (hLib == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 0;
    }
    f->lpfnGetExt = dlsym(hLib, "VLKDLGET_EXT");
    f->lpfnBeginWrite = dlsym(hLib, "VLKDLBEGIN_WRITE");
    f->lpfnWriteBlock = dlsym(hLib, "VLKDLWRITE_BLOCK");
    f->lpfnEndWrite = dlsym(hLib, "VLKDLEND_WRITE");
    f->lpfnOptCreate = dlsym(hLib, "OptBlkCreate");
    f->lpfnOptSet = dlsym(hLib, "OptBlkSet");
    f->lpfnOptFree = dlsym(hLib, "OptBlkFree");
    int bAll = f->lpfnGetExt && f->lpfnBeginWrite && f->lpfnWriteBlock && f->lpfnEndWrite &&
               f->lpfnOptCreate && f->lpfnOptSet && f->lpfnOptFree;
    if (!bAll)
        fprintf(stderr, "%s lacks an entry point of the filter\n", lpszPath);
    return bAll;
}

/* An option block is a "KEY = VALUE" text kept by the library and named by a 16-bit handle, not a
 * pointer. A set may move the block, so the handle it returns replaces the old one; on 0 the old
 * block is still there, and is freed here. */
static uint16_t SetOption(const FILTER *f, uint16_t hOptions, const char *lpszKey,
                          const char *lpszValue) {
    uint16_t hMoved = hOptions != 0 ? f->lpfnOptSet(hOptions, lpszKey, lpszValue) : 0;
    if (hMoved == 0 && hOptions != 0)
        f->lpfnOptFree(hOptions);
    return hMoved;
}

/* COMPRESS=ON gives LZW for 8-bit pages; a 1-bit page takes its scheme from TIFF_COMPRESS. */
static uint16_t MakeOptions(const FILTER *f, const char *lpszScheme) {
    uint16_t hOptions = SetOption(f, f->lpfnOptCreate(NULL), "COMPRESS", "ON");
    return lpszScheme != NULL ? SetOption(f, hOptions, "TIFF_COMPRESS", lpszScheme) : hOptions;
}

/* Fills in the header and returns the stride: the row's bits rounded up to whole 32-bit words. */
static uint32_t SetHeader(DIBHEADER *lpDib, uint16_t wBits, uint32_t dwColours) {
    uint32_t dwStride = (kWidth * wBits + 31u) / 32u * 4u;
    /* A positive height means bottom-up rows; 11811 pels per meter is 300 dpi. */
    lpDib->bmih = (BITMAPINFOHEADER){.biSize = sizeof(BITMAPINFOHEADER),
                                     .biWidth = kWidth,
                                     .biHeight = kHeight,
                                     .biPlanes = 1,
                                     .biBitCount = wBits,
                                     .biSizeImage = dwStride * kHeight,
                                     .biXPelsPerMeter = 11811,
                                     .biYPelsPerMeter = 11811,
                                     .biClrUsed = dwColours};
    return dwStride;
}

/* One page: the job opens (creating the file, or appending to a TIFF file), takes the rows in
 * blocks from the top of the picture down, and ends, which adds the page to the file. */
static int WritePage(const FILTER *f, const char *lpszFile, const DIBHEADER *lpDib,
                     uint32_t dwStride, const char *lpszScheme, uint32_t dwPage) {
    uint16_t hOptions = MakeOptions(f, lpszScheme);
    uint32_t dwReply = 0;
    uint16_t hJob =
        hOptions != 0 ? f->lpfnBeginWrite(lpszFile, &lpDib->bmih, hOptions, &dwReply) : 0;
    /* The filter counts a row as its stride and reports after each lStep of them (an eighth of
     * the page here). It keeps its count in the record, so one record serves the whole page. */
    STATUSINFO status = {.lTotal = (int32_t)(dwStride * kHeight),
                         .lStep = (int32_t)(dwStride * kHeight / 8),
                         .dwUserData = dwPage,
                         .lpfnProgress = OnProgress};
    int bOk = hJob != 0;
    for (int nTop = 0; bOk && nTop < kHeight; nTop += kBlockRows) {
        int nRows = kHeight - nTop < kBlockRows ? kHeight - nTop : kBlockRows;
        /* The picture's rows nTop to nTop + nRows - 1 lie bottom-up, ending nTop rows before the
         * end of memory; the filter takes a block from its last row in memory to its first. */
        const uint8_t *lpRows = abBits + (size_t)(kHeight - nTop - nRows) * dwStride;
        bOk = f->lpfnWriteBlock(hJob, (uint16_t)nRows, (int16_t)dwStride, lpRows, &status) == 1;
    }
    if (hJob != 0 && f->lpfnEndWrite(hJob, 0) != 1)
        bOk = 0;
    if (hOptions != 0 && f->lpfnOptFree(hOptions) != 0)
        bOk = 0;
    return bOk;
}

/* Page 1: diagonal stripes 10 pixels wide, black and white; 1 bit per pixel, leftmost pixel in
 * the byte's top bit, and a 1 bit is white. */
static int WriteStripes(const FILTER *f, const char *lpszFile) {
    DIBHEADER dib = {0};
    uint32_t dwStride = SetHeader(&dib, 1, 2);
    dib.aPalette[1] = (RGBQUAD){255, 255, 255, 0};
    for (int y = 0; y < kHeight; ++y) {
        uint8_t *lpRow = abBits + (size_t)(kHeight - 1 - y) * dwStride;
        memset(lpRow, 0, dwStride);
        for (int x = 0; x < kWidth; ++x)
            if ((x + y) / 10 % 2 == 0)
                lpRow[x / 8] |= (uint8_t)(0x80 >> x % 8);
    }
    return WritePage(f, lpszFile, &dib, dwStride, "GROUP4", 1);
}

/* Page 2: the x XOR y pattern over a 256-colour palette; one byte per pixel. */
static int WriteXor(const FILTER *f, const char *lpszFile) {
    DIBHEADER dib = {0};
    uint32_t dwStride = SetHeader(&dib, 8, 256);
    for (int i = 0; i < 256; ++i)
        dib.aPalette[i] = (RGBQUAD){(uint8_t)(3 * i), (uint8_t)(255 - i), (uint8_t)i, 0};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            abBits[(size_t)(kHeight - 1 - y) * dwStride + (size_t)x] = (uint8_t)(x ^ y);
    return WritePage(f, lpszFile, &dib, dwStride, NULL, 2);
}

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: vavevar_example OUT.tif [LIBRARY]\n");
        return 2;
    }
    FILTER filter;
    if (!LoadFilter(argc == 3 ? argv[2] : "libvavevar.so.2", &filter))
        return 1;
    /* A nonzero host instance binds the option lookup: this program exports no "VeltOptBlkGet",
     * so the filter reads the toolkit's blocks with the library's own OptBlkGet. */
    FILTERINFO info = {.lpfnError = OnFilterError, .hHostInst = 1};
    filter.lpfnGetExt(&info);
    remove(argv[1]); /* an existing TIFF file would be appended to */
    int bOk = info.dwReply == VAVEVAR_REPLY && WriteStripes(&filter, argv[1]) &&
              WriteXor(&filter, argv[1]);
    return bOk && !bFilterFailed ? 0 : 1;
}
