/* vavevar.h - the interface that host programs use to load and drive the VAVEVAR TIFF
 * export filter (libvavevar.so), and the toolkit's option-block and file-system routines
 * that the same library carries. Usable from C and C++. */
#ifndef VAVEVAR_H
#define VAVEVAR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VAVEVAR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VAVEVAR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(VAVEVAR_BUILDING)
#define VAVEVAR_API __attribute__((visibility("default")))
#else
#define VAVEVAR_API
#endif

/* ---- Identification ------------------------------------------------------------------ */

/* The module's version (its version resource on the original platform). The shared library
 * carries the same version: libvavevar.so.2.1.1 with the SONAME libvavevar.so.2. */
#define VAVEVAR_MODULE_VERSION "2.01.001"
#define VAVEVAR_MODULE_DESCRIPTION "TIFF image file writer"
/* The module file name that the filter hands to the host's error callback. */
#define VAVEVAR_MODULE_FILE "VAVEVAR.DEL"

/* The filter's message table: the error callback receives one of these codes and turns it
 * into text itself, for example with vavevar_message_text() below. */
#define VAVEVAR_ERR_OPEN 1         /* "Unable to open file." */
#define VAVEVAR_ERR_HEADER 2       /* "Error writing export file header." */
#define VAVEVAR_ERR_WRITE 3        /* "Error writing export file." */
#define VAVEVAR_MSG_1 "Unable to open file."
#define VAVEVAR_MSG_2 "Error writing export file header."
#define VAVEVAR_MSG_3 "Error writing export file."

/* The message text of an error code, or NULL for a code outside the table. A header-only
 * helper, so that the library exports nothing beyond its entry points. */
static inline const char *vavevar_message_text(unsigned code) {
    switch (code) {
    case VAVEVAR_ERR_OPEN: return VAVEVAR_MSG_1;
    case VAVEVAR_ERR_HEADER: return VAVEVAR_MSG_2;
    case VAVEVAR_ERR_WRITE: return VAVEVAR_MSG_3;
    default: return NULL;
    }
}

/* Results of VLKDLWRITE_BLOCK. */
#define VAVEVAR_BLOCK_DONE 1
#define VAVEVAR_BLOCK_STOPPED 23
/* What the filter stores in FILTERINFO.dwReply and in the reply of VLKDLBEGIN_WRITE. */
#define VAVEVAR_REPLY 252

/* ---- Records shared with the host ---------------------------------------------------- */

/* Called with the filter's instance handle, an error code (1 to 3), VAVEVAR_MODULE_FILE and the
 * output file name exactly as the host passed it. The result is ignored. */
typedef int16_t (*VAVEVAR_ERRORPROC)(uint16_t hFilterInst, uint16_t wCode, const char *lpszModule,
                                     const char *lpszFile);
/* The host's option lookup, exported by the host as "VeltOptBlkGet": returns 0 when the key is
 * present, having copied its NUL-terminated value into lpszValue; anything else when absent. */
typedef int16_t (*VAVEVAR_OPTGETPROC)(uint16_t hOptions, const char *lpszKey, char *lpszValue);
/* Progress: called with 0, the percentage done and STATUSINFO.dwUserData; returning 0 stops the
 * current VLKDLWRITE_BLOCK call (result 23). */
typedef int16_t (*VAVEVAR_PROGRESSPROC)(int16_t nZero, int16_t nPercent, uint32_t dwUserData);

typedef struct FILTERINFO {
    uint32_t dwReply;             /* out: 252 */
    VAVEVAR_ERRORPROC lpfnError;  /* in: the host's error callback, or NULL */
    uint16_t hHostInst;           /* in: nonzero to bind "VeltOptBlkGet"; 0 keeps the binding */
} FILTERINFO;

typedef struct STATUSINFO {
    int32_t lHostReserved0;            /* the host's; never touched */
    int32_t lDone;                     /* in, out: amount reported done */
    int32_t lTotal;                    /* in: amount of the whole image */
    int32_t lHostReserved12;           /* the host's; never touched */
    int32_t lStep;                     /* in: amount to gather between reports */
    int32_t lPending;                  /* in, out: amount gathered since the last report */
    uint32_t dwUserData;               /* in: handed back to the callback */
    VAVEVAR_PROGRESSPROC lpfnProgress; /* in: NULL for no callback */
} STATUSINFO;

typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;

VAVEVAR_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
VAVEVAR_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biBitCount) == 14, "biBitCount at 14");
VAVEVAR_STATIC_ASSERT(offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24, "biXPelsPerMeter at 24");
VAVEVAR_STATIC_ASSERT(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
VAVEVAR_STATIC_ASSERT(offsetof(FILTERINFO, dwReply) == 0, "dwReply first");
VAVEVAR_STATIC_ASSERT(offsetof(FILTERINFO, lpfnError) == sizeof(void *), "lpfnError aligned");
VAVEVAR_STATIC_ASSERT(offsetof(FILTERINFO, hHostInst) == 2 * sizeof(void *), "hHostInst last");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, lDone) == 4, "lDone at 4");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, lTotal) == 8, "lTotal at 8");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, lStep) == 16, "lStep at 16");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, lPending) == 20, "lPending at 20");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, dwUserData) == 24, "dwUserData at 24");
VAVEVAR_STATIC_ASSERT(offsetof(STATUSINFO, lpfnProgress) == 32 || sizeof(void *) == 4,
                      "lpfnProgress after dwUserData, naturally aligned");

/* ---- The filter's entry points ------------------------------------------------------- */

/* Library initialisation, run automatically when the library is loaded (with a nonzero heap
 * size). Returns 0, refusing the load, when cbHeapSize is 0; otherwise keeps hInstance as the
 * filter's instance handle, builds the encoders' tables and returns 1. */
VAVEVAR_API int16_t LibMain(uint16_t hInstance, uint16_t wDataSeg, uint16_t cbHeapSize,
                            const char *lpszCmdLine);

/* Unload hook: does nothing, returns 0. */
VAVEVAR_API int16_t WEP(int16_t nExitType);

/* Stores 252 in dwReply, binds lpfnError for all later jobs (NULL unbinds it) and, when
 * hHostInst is nonzero, resolves "VeltOptBlkGet" by name in the process's global symbol scope
 * (the host program, or a library loaded with RTLD_GLOBAL); not found binds NULL. Returns
 * "TIF;Tag Image File Format (*.tif)". */
VAVEVAR_API const char *VLKDLGET_EXT(FILTERINFO *lpInfo);

/* Returns "1.00". */
VAVEVAR_API const char *VLKDLGET_VER(void);

/* Opens an export job: creates lpszFile, or appends a page to the TIFF file of either byte
 * order that it names. lpHeader is a 40-byte BITMAPINFOHEADER followed by its palette (16 or
 * 256 RGBQUADs for 4- and 8-bit images, 2 for 1-bit ones, none for 24-bit ones). Images of 1, 4,
 * 8 or 24 bits and of 1 to 65535 pixels in both directions are accepted; others are refused
 * before any byte is written. Always stores 252 through lpdwReply (when it is not NULL).
 * Returns the job handle, or 0: on failure to open or create the file, or on a file that is not
 * a TIFF file that can be walked safely, error 1 is reported and the file is left untouched;
 * on a failed header write error 2; an image that cannot be described, or no memory, returns 0
 * without a report. An existing empty file is written as a new file. */
VAVEVAR_API uint16_t VLKDLBEGIN_WRITE(const char *lpszFile, const BITMAPINFOHEADER *lpHeader,
                                      uint16_t hOptions, uint32_t *lpdwReply);

/* Passes wRows rows of the image, the rows at lpRows + i * nStride for i from 0 to wRows - 1;
 * the filter takes them from the last one in memory to the first, so a bottom-up bitmap is
 * passed in blocks from the top of the image down. Reads only the first bytes of each row that
 * the image's width needs, never changes them. Reports progress through lpStatus (may be NULL).
 * Returns 1 when every row was taken, 23 when the progress callback asked to stop (the job stays
 * open), 0 when the job handle is not open, lpRows is NULL, or a write has failed (error 3 is
 * reported once per job). Rows beyond the image's height are ignored. */
VAVEVAR_API int16_t VLKDLWRITE_BLOCK(uint16_t hJob, uint16_t wRows, int16_t nStride,
                                     const void *lpRows, STATUSINFO *lpStatus);

/* Ends the job: writes what remains, the directory and its link, closes the file and frees
 * the job. Returns 1; 0 when the handle is not an open job or the job's output failed. A job
 * ended early describes the rows that it received; a job with no row, or whose output failed,
 * adds no page (a file that it created is removed; an existing file keeps its pages). */
VAVEVAR_API int16_t VLKDLEND_WRITE(uint16_t hJob, uint32_t dwReserved);

/* ---- Toolkit: option blocks ---------------------------------------------------------- */

#pragma pack(push, 1)
/* The option text block behind an option-block handle. */
typedef struct OPTIONBLOCK {
    char szMagic[3];    /* "VAV", no NUL */
    int16_t wCapacity;  /* the block's size in bytes minus 10 */
    int16_t wLength;    /* length of szText without its NUL */
    char szText[1];     /* entries "\rKEY = VALUE", NUL-terminated; runs on for wLength + 1 */
} OPTIONBLOCK;
#pragma pack(pop)
VAVEVAR_STATIC_ASSERT(offsetof(OPTIONBLOCK, wCapacity) == 3, "wCapacity at 3");
VAVEVAR_STATIC_ASSERT(offsetof(OPTIONBLOCK, wLength) == 5, "wLength at 5");
VAVEVAR_STATIC_ASSERT(offsetof(OPTIONBLOCK, szText) == 7, "szText at 7");

/* Makes a block, empty when lpszText is NULL; otherwise the caller's text is upper-cased in
 * place and copied. Returns the block's handle, 0 when no memory can be had. */
VAVEVAR_API uint16_t OptBlkCreate(char *lpszText);
/* Frees the block: 0 on success, the handle when it names no block. */
VAVEVAR_API uint16_t OptBlkFree(uint16_t hBlock);
/* Replaces the key's entry with KEY = VALUE (upper-cased), or removes it when lpszValue is NULL.
 * Returns the block's handle, or 0 when hBlock names no option block, or when the key (at most
 * 197 characters) or the entry (key and value at most 195 together) is too long, or when the
 * block cannot grow; on 0 the block is unchanged. */
VAVEVAR_API uint16_t OptBlkSet(uint16_t hBlock, const char *lpszKey, const char *lpszValue);
/* Copies the key's value into lpszValue: 0 when found, 1 otherwise (the buffer untouched).
 * The buffer must hold the longest value with its NUL (196 bytes always suffice). */
VAVEVAR_API int16_t OptBlkGet(uint16_t hBlock, const char *lpszKey, char *lpszValue);
/* On a locked block whose magic the caller has checked: remove the key's entry / append an
 * entry. Both return 0. The caller guarantees room for the appended entry. */
VAVEVAR_API int16_t OptBlkDelete(OPTIONBLOCK *lpBlock, const char *lpszKey);
VAVEVAR_API int16_t OptBlkAppend(OPTIONBLOCK *lpBlock, const char *lpszKey, const char *lpszValue);

/* ---- Toolkit: file-system routines --------------------------------------------------- */

/* Paths may use backslashes or slashes between names. A leading drive letter ("C:") is
 * accepted and ignored: this platform has one file tree. */

#pragma pack(push, 1)
/* The caller's 43-byte search area. */
typedef struct FINDRECORD {
    uint8_t abReserved[21]; /* the search's identity; no pointer is kept here */
    uint8_t bAttrib;        /* 0x01 read-only, 0x02 hidden, 0x10 directory, 0x20 archive */
    uint16_t wTime;         /* DOS packed time of last write */
    uint16_t wDate;         /* DOS packed date of last write */
    uint32_t dwSize;        /* file size, cut to 32 bits */
    char szName[13];        /* name, NUL-terminated; names that do not fit are skipped */
} FINDRECORD;
#pragma pack(pop)
VAVEVAR_STATIC_ASSERT(sizeof(FINDRECORD) == 43, "FINDRECORD is 43 bytes");

/* Starts a search for the names that match the pattern's last component ('*' and '?'), with
 * the extra attributes that wAttrib allows (hidden, directory). 0 when a file was found; else
 * 2 (no file), 3 (no such directory) or 18 (no more files). */
VAVEVAR_API uint16_t FsFindFirst(const char *lpszPattern, uint16_t wAttrib, void *lpArea);
/* Continues the search: 0 when a file was found, 18 at the end. */
VAVEVAR_API uint16_t FsFindNext(void *lpArea);
/* The current directory without leading slash, in exactly n characters (NUL-padded, or cut
 * without a NUL). Returns lpszDest. */
VAVEVAR_API char *FsGetCurDir(char *lpszDest, uint16_t n);
/* 0 on success, 3 when the directory cannot be made current. */
VAVEVAR_API uint16_t FsChangeDir(const char *lpszPath);
/* 0, or 2 (no such file), 3 (no such directory), 5 (access denied). */
VAVEVAR_API uint16_t FsDeleteFile(const char *lpszPath);
/* Loads a library by its full path with its directory current during the load; the previous
 * directory is current again afterwards. Returns a module handle of 32 or more, or an error
 * value below 32 (2: not found or not loadable). */
VAVEVAR_API uint16_t FsLoadLibrary(const char *lpszPath);
/* Writes dwCount bytes to the file descriptor in pieces of at most 8096 bytes; returns the bytes
 * written, short of dwCount when a write falls short or fails. */
VAVEVAR_API uint32_t FsWriteHuge(uint16_t hFile, const void *lpBuffer, uint32_t dwCount);

#ifdef __cplusplus
}
#endif

#endif /* VAVEVAR_H */
