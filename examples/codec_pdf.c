/* codec_pdf.c - the codecs alone, in one file: a 1-bit page drawn in memory, coded to Group 4
 * by vavevar_encode, and written as the image of a one-page PDF file (/CCITTFaxDecode, K -1).
 * It also writes the page as a PBM file, so that what a PDF viewer shows can be compared with
 * what went in.
 * Usage: vavevar_codec_example OUT.pdf OUT.pbm; exit status 0 when both were written. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vavevar_codec.h"

enum { kWidth = 1000, kHeight = 700 };

/* Bytes of one row of 1-bit pixels, the first pixel in the top bit of the first byte. */
static const size_t kRowBytes = (kWidth + 7) / 8;

/* A page with something on it: bars of several widths, as lines of text would give, and a
 * frame. A 1 bit is black here, as in PBM files, so the codec is told VAVEVAR_BLACK_IS_1. */
static void DrawPage(unsigned char *lpRows) {
    memset(lpRows, 0, kRowBytes * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int bFrame = x < 8 || y < 8 || x >= kWidth - 8 || y >= kHeight - 8;
            const int bText = y % 40 >= 10 && y % 40 < 26 && x > 60 && x < kWidth - 60 &&
                              (x * 7 + y / 40 * 13) % 23 < 9;
            if (bFrame || bText)
                lpRows[(size_t)y * kRowBytes + (size_t)x / 8] |= (unsigned char)(0x80u >> (x % 8));
        }
}

/* The PDF file: catalog, page tree, page, image and content stream, with the cross-reference
 * table giving where each object starts. The page is the image's size at 72 dpi, so a viewer
 * at 72 dpi shows one pixel per image pixel. */
static int WritePdf(const char *lpszPath, const unsigned char *lpStream, size_t nStream) {
    FILE *f = fopen(lpszPath, "wb");
    if (f == NULL)
        return 0;
    long alOffsets[6];
    char szContent[64];
    const int nContent = snprintf(szContent, sizeof szContent, "q %d 0 0 %d 0 0 cm /Im1 Do Q\n", kWidth, kHeight);
    fputs("%PDF-1.4\n", f);
    alOffsets[1] = ftell(f);
    fputs("1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n", f);
    alOffsets[2] = ftell(f);
    fputs("2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n", f);
    alOffsets[3] = ftell(f);
    fprintf(f, "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] "
               "/Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >> endobj\n",
            kWidth, kHeight);
    alOffsets[4] = ftell(f);
    fprintf(f, "4 0 obj << /Type /XObject /Subtype /Image /Width %d /Height %d "
               "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
               "/DecodeParms << /K -1 /Columns %d /Rows %d >> /Length %zu >>\nstream\n",
            kWidth, kHeight, kWidth, kHeight, nStream);
    fwrite(lpStream, 1, nStream, f);
    fputs("\nendstream endobj\n", f);
    alOffsets[5] = ftell(f);
    fprintf(f, "5 0 obj << /Length %d >>\nstream\n%sendstream endobj\n", nContent, szContent);
    const long nXref = ftell(f);
    fputs("xref\n0 6\n0000000000 65535 f \n", f);
    for (int i = 1; i < 6; ++i)
        fprintf(f, "%010ld 00000 n \n", alOffsets[i]);
    fprintf(f, "trailer << /Size 6 /Root 1 0 R >>\nstartxref\n%ld\n%%%%EOF\n", nXref);
    return fclose(f) == 0;
}

static int WritePbm(const char *lpszPath, const unsigned char *lpRows) {
    FILE *f = fopen(lpszPath, "wb");
    if (f == NULL)
        return 0;
    fprintf(f, "P4\n%d %d\n", kWidth, kHeight);
    fwrite(lpRows, 1, kRowBytes * kHeight, f);
    return fclose(f) == 0;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUT.pdf OUT.pbm\n", argv[0]);
        return 2;
    }
    unsigned char *lpRows = malloc(kRowBytes * kHeight);
    /* The bound is the most that the stream can take, so the one call cannot run out of room. */
    const size_t nBound = vavevar_encode_bound(VAVEVAR_CCITT_G4, VAVEVAR_BLACK_IS_1, kWidth, kHeight, 1);
    unsigned char *lpStream = malloc(nBound);
    if (lpRows == NULL || lpStream == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    DrawPage(lpRows);
    const int64_t nStream = vavevar_encode(VAVEVAR_CCITT_G4, VAVEVAR_BLACK_IS_1, kWidth, kHeight, 1,
                                           lpRows, (ptrdiff_t)kRowBytes, lpStream, nBound);
    const int bOk = nStream > 0 && WritePdf(argv[1], lpStream, (size_t)nStream) && WritePbm(argv[2], lpRows);
    if (!bOk)
        fprintf(stderr, "could not write the page (code %lld)\n", (long long)nStream);
    free(lpStream);
    free(lpRows);
    return bOk ? 0 : 1;
}
