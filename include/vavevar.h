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

/* The module's version and description. The library holds both in a text record that tools
 * can read ("VAVEVAR <version> <description>"), and the same version in its file name:
 * libvavevar.so.2.1.1 with the SONAME libvavevar.so.2. */
#define VAVEVAR_MODULE_VERSION "2.01.001"
#define VAVEVAR_MODULE_DESCRIPTION "TIFF image file writer"
/* The module file name that the filter hands to the host's error callback. */
#define VAVEVAR_MODULE_FILE "VAVEVAR.DEL"

/* The filter's message table: the error callback receives one of these codes and turns it
 * into text itself, for example with vavevar_message_text() below. */
#define VAVEVAR_ERR_OPEN 1
#define VAVEVAR_MSG_1 "Unable to open file."
#define VAVEVAR_ERR_HEADER 2
#define VAVEVAR_MSG_2 "Error writing export file header."
#define VAVEVAR_ERR_WRITE 3
#define VAVEVAR_MSG_3 "Error writing export file."
/* A page that would take a classic TIFF file past 4 GiB, where its 32-bit offsets end. */
#define VAVEVAR_ERR_BIGTIFF 4
#define VAVEVAR_MSG_4                                                                              \
    "Export file would pass the 4 GiB of a classic TIFF file: a BigTIFF file is needed (option "   \
    "TIFF_BIGTIFF)."

/* The message text of an error code, or NULL for a code outside the table. A header-only
 * helper, so that the library exports nothing beyond its entry points. The array holds the
 * texts in code order. */
static inline const char *vavevar_message_text(unsigned code) {
    static const char *const aszMessages[] = {VAVEVAR_MSG_1, VAVEVAR_MSG_2, VAVEVAR_MSG_3,
                                              VAVEVAR_MSG_4};
    return code - 1u < sizeof aszMessages / sizeof aszMessages[0] ? aszMessages[code - 1u] : NULL;
}

/* The bytes of its file that a job locks, 0 to 2^32 - 1 (VLKDLBEGIN_WRITE below): a host's own
 * locks from this byte on never meet the filter's. */
#define VAVEVAR_LOCKED_BYTES 0x100000000ull
/* How long a job waits for its file's lock without "TIFF_LOCK_WAIT", in seconds. */
#define VAVEVAR_LOCK_WAIT_DEFAULT 60

/* Results of VLKDLWRITE_BLOCK. */
#define VAVEVAR_BLOCK_DONE 1
#define VAVEVAR_BLOCK_STOPPED 23
/* What the filter stores in FILTERINFO.dwReply and in the reply of VLKDLBEGIN_WRITE. */
#define VAVEVAR_REPLY 252

/* ---- Records shared with the host ---------------------------------------------------- */

/* Called with the filter's instance handle, an error code (1 to 4), VAVEVAR_MODULE_FILE and the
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
    uint16_t hHostInst;           /* in: nonzero to bind the option lookup; 0 keeps the binding */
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
 * filter's instance handle and returns 1. */
VAVEVAR_API int16_t LibMain(uint16_t hInstance, uint16_t wDataSeg, uint16_t cbHeapSize,
                            const char *lpszCmdLine);

/* Unload hook: does nothing, returns 0. */
VAVEVAR_API int16_t WEP(int16_t nExitType);

/* Stores 252 in dwReply, binds lpfnError for all later jobs (NULL unbinds it) and, when
 * hHostInst is nonzero, binds the option lookup for all later jobs: the host's own
 * "VeltOptBlkGet" when the process's global symbol scope has one (the host program, or a
 * library loaded with RTLD_GLOBAL), else the toolkit's OptBlkGet below, which reads the blocks
 * made with OptBlkCreate and OptBlkSet. A host that makes its blocks with the toolkit needs
 * nothing more; a host with option blocks of its own must export its lookup under that name
 * (link the program with -rdynamic, or CMake's ENABLE_EXPORTS). Returns
 * "TIF;Tag Image File Format (*.tif)". */
VAVEVAR_API const char *VLKDLGET_EXT(FILTERINFO *lpInfo);

/* Returns "1.00". */
VAVEVAR_API const char *VLKDLGET_VER(void);

/* Opens an export job: creates lpszFile, or appends a page to the TIFF file (classic or
 * BigTIFF, of either byte order) that it names. lpHeader is a 40-byte BITMAPINFOHEADER followed by
 * its palette (16 or 256 RGBQUADs for 4- and 8-bit images, 2 for 1-bit ones, none for 24-bit ones).
 * Images of 1, 4, 8 or 24 bits and of 1 to 65535 pixels in both directions are accepted; others are
 * refused before any byte is written. Always stores 252 through lpdwReply (when it is not NULL).
 * Returns the job handle, or 0: on failure to open or create the file, on a file that is not a
 * regular file (a device, a pipe, a socket, a directory), on a file that is not a TIFF file that
 * can be walked safely, or when the file's lock cannot be had in time, error 1 is reported and
 * the file is left untouched; on a failed header write error 2; an image that cannot be
 * described, or no memory, returns 0 without a report. An existing empty file is written as a
 * new file.
 *
 * BigTIFF: a new file is a classic TIFF file unless the option "TIFF_BIGTIFF" of the job that
 * writes its first page says otherwise: "ON" makes it a BigTIFF file (version 43, 8-byte
 * offsets, Intel order); "AUTO" makes it one when that page could pass 4 GiB as a classic page
 * (its header, its rows uncompressed and its directory); "OFF", other values or none, a classic
 * file. A BigTIFF page's strip offsets and byte counts are LONG8; its other tags are those of a
 * classic page. A page appended to an existing file takes the file's form, whatever the option.
 *
 * One writer at a time: from this call to VLKDLEND_WRITE the job holds an exclusive lock (an
 * open-file-description lock, fcntl F_OFD_SETLK) on bytes 0 to 2^32 - 1 of its file, taken
 * before the directory chain is walked, so that a job of another process or thread on the same
 * file waits and then sees this job's page. The wait lasts up to the option "TIFF_LOCK_WAIT"
 * (whole seconds, 0 to 86400; default 60; 0 does not wait). A second job on a file that the
 * calling thread's own open job holds could only wait for itself: it is refused at once. A job
 * stays the own job of the thread that began it when it passes to another thread, as the filter
 * cannot tell when it does: that thread's second job on the file waits for it like another's. The
 * lock belongs to the open file, so a child made by fork while a job is open holds it too until
 * it exits or execs. Locks of a host's own beyond byte 2^32 - 1 never meet the filter's.
 *
 * Durable pages: everything of a page (strips, values, directory) is synced (fdatasync) before
 * the link that adds it to the file is written, and the link is synced before VLKDLEND_WRITE
 * reports success (a new file's folder too), so that a power loss leaves the old pages and
 * either the whole new page or none. "TIFF_SYNC" = "OFF" skips the syncs, for a caller that
 * syncs itself. No write of a job on a classic file ends past byte 2^32 - 1, the end of what its
 * offsets reach: a page that would is refused with error 4 (VAVEVAR_ERR_BIGTIFF) and the file is
 * cut back; a classic file is never turned into a BigTIFF file.
 *
 * Threads: jobs, option blocks and directory searches may be used from several threads at
 * once, each object (a job handle, an option block, a search area) by one thread at a time; a
 * job may pass from one thread to another between calls. VLKDLGET_EXT binds the host's
 * callbacks for every thread; the callbacks run in the thread of the call that reports. The
 * current directory is the process's, and FsChangeDir changes it for every thread: a host must
 * not change it (by FsChangeDir or otherwise) while another thread is in a call given a
 * relative name (VLKDLBEGIN_WRITE, VLKDLBEGIN_RUN, FsFindFirst, FsDeleteFile, FsLoadLibrary),
 * nor while a job or run begun with a relative name is open, as its end names the file again
 * (to give a new file its name, sync its folder, or take the page back). FsLoadLibrary leaves
 * every thread's current directory alone.
 *
 * Strip-parallel coding: "TIFF_THREADS" = 1 to 64, or "AUTO" for the processors the process
 * may run on, lets a compressed job code its strips on worker threads of its own. The job codes
 * its first strip itself and starts the workers only when the page would take a few
 * milliseconds or more, so small pages cost nothing more. The file is byte for byte the one that
 * one thread writes, for every thread count and every way the rows come in blocks. The rows are
 * copied while the call that passes them runs; progress, stops and errors stay in the calling
 * thread, in row order, as without threads; the workers call nothing of the host and are joined
 * before VLKDLEND_WRITE returns. A job holds at most two strips per worker in flight (and no
 * more than 64 MB of them, with room for their coded bytes: tall strips mean fewer workers). */
VAVEVAR_API uint16_t VLKDLBEGIN_WRITE(const char *lpszFile, const BITMAPINFOHEADER *lpHeader,
                                      uint16_t hOptions, uint32_t *lpdwReply);

/* Passes wRows rows of the image, the rows at lpRows + i * nStride for i from 0 to wRows - 1;
 * the filter takes them from the last one in memory to the first, so a bottom-up bitmap is
 * passed in blocks from the top of the image down. Reads only the first bytes of each row that
 * the image's width needs, never changes them. Reports progress through lpStatus (may be NULL).
 * Returns 1 when every row was taken, 23 when the progress callback asked to stop (the job stays
 * open), 0 when the job handle is not open, lpRows is NULL with rows to pass, or a write has
 * failed (error 3, or 4 for a page past a classic file's 4 GiB, is reported once per job). Rows
 * beyond the image's height are ignored. */
VAVEVAR_API int16_t VLKDLWRITE_BLOCK(uint16_t hJob, uint16_t wRows, int16_t nStride,
                                     const void *lpRows, STATUSINFO *lpStatus);

/* Strips coded by the host: a job's page may be given as whole strips in place of rows, coded
 * elsewhere (another thread, process or machine) with the codec interface of vavevar_codec.h,
 * so that the file is the one the job writes of the rows. The strip plan comes first:
 * VLKDLSTRIP_PLAN gives the strips of the page and, through lpwRowsPerStrip (may be NULL), the
 * rows of each but the last; it returns 0 for a handle that names no open job. */
VAVEVAR_API uint16_t VLKDLSTRIP_PLAN(uint16_t hJob, uint16_t *lpwRowsPerStrip);

/* Writes qwBytes bytes at lpStrip as the page's next strip, of wRows rows: the plan's rows per
 * strip, or the rows left for the last strip. The filter copies the bytes as they are (in
 * FillOrder 2, bit-reversed as its own), so they are the strip as the job codes it: its
 * Compression's scheme of vavevar_codec.h over the rows from the top, 24-bit pixels red, green,
 * blue (Group 3 with VAVEVAR_BYTE_ALIGN, and VAVEVAR_RTC for the last strip only; LZW with
 * VAVEVAR_PREDICTOR where the page has Predictor 2); for an uncompressed page, the packed rows
 * themselves. Returns 1 when the strip went in; 0, leaving the job as it was, when the handle
 * names no open job, the job has failed or took rows through VLKDLWRITE_BLOCK, lpStrip is NULL,
 * qwBytes is 0 or wRows is not the next strip's; 0 with error 3 (the job failed) when the write
 * failed or the strip would end past byte 2^32 - 1. A job given a strip takes no more rows
 * (VLKDLWRITE_BLOCK returns 0); VLKDLEND_WRITE ends it as any job, with a page of the rows of
 * the strips it took. */
VAVEVAR_API int16_t VLKDLWRITE_STRIP(uint16_t hJob, uint16_t wRows, const void *lpStrip,
                                     uint64_t qwBytes);

/* Ends the job: writes what remains, the directory and its link (syncing around the link),
 * closes the file, releases its lock and frees the job. Returns 1; 0 when the handle is not an
 * open job or the job's output failed. A job ended early describes the rows that it received;
 * a job with no row, or whose output failed, adds no page: a file that it created is removed,
 * an existing file is cut back to the length it had, with its old last link as it was. Should
 * the file no longer end where the job left it (another program wrote to it without taking
 * the lock), it is left alone and error 3 is reported. */
VAVEVAR_API int16_t VLKDLEND_WRITE(uint16_t hJob, uint32_t dwReserved);

/* ---- Extra tags: what a page says of itself beyond its pixels ------------------------ */

/* The tags that a job takes besides those the filter writes, each with the one TIFF type it
 * takes and its counts (vavevar_tag_at gives the same as a table). ASCII values are one text
 * of 7-bit characters with its NUL counted and last, and no other NUL. */
#define VAVEVAR_TAG_NEWSUBFILETYPE 254   /* LONG, 1: 0, or 2 (VAVEVAR_SUBFILE_PAGE) */
#define VAVEVAR_TAG_DOCUMENTNAME 269     /* ASCII */
#define VAVEVAR_TAG_IMAGEDESCRIPTION 270 /* ASCII */
#define VAVEVAR_TAG_MAKE 271             /* ASCII */
#define VAVEVAR_TAG_MODEL 272            /* ASCII */
#define VAVEVAR_TAG_ORIENTATION 274      /* SHORT, 1: 1 to 8 */
#define VAVEVAR_TAG_PAGENAME 285         /* ASCII */
#define VAVEVAR_TAG_PAGENUMBER 297       /* SHORT, 2: the page from 0, and the total (0: unknown) */
#define VAVEVAR_TAG_DATETIME 306         /* ASCII, 20: "YYYY:MM:DD HH:MM:SS", 24-hour clock */
#define VAVEVAR_TAG_ARTIST 315           /* ASCII */
#define VAVEVAR_TAG_XMP 700              /* BYTE: an XMP packet */
#define VAVEVAR_TAG_COPYRIGHT 33432      /* ASCII */
#define VAVEVAR_TAG_ICCPROFILE 34675     /* UNDEFINED: an ICC profile of the page's colours */
/* NewSubfileType's bit for one page of a document of several pages. */
#define VAVEVAR_SUBFILE_PAGE 2

/* The TIFF types of the tags above. */
#define VAVEVAR_TYPE_BYTE 1
#define VAVEVAR_TYPE_ASCII 2
#define VAVEVAR_TYPE_SHORT 3
#define VAVEVAR_TYPE_LONG 4
#define VAVEVAR_TYPE_UNDEFINED 7

/* The largest ASCII text with its NUL, and the largest XMP packet and ICC profile, in bytes. */
#define VAVEVAR_TAG_MAX_TEXT 65535u
#define VAVEVAR_TAG_MAX_BLOB (16u << 20)

/* Results of VLKDLSET_TAG; vavevar_tag_result_text gives their texts. */
#define VAVEVAR_TAG_SET 0        /* the page will carry the value */
#define VAVEVAR_TAG_NO_JOB 1     /* the handle names no open job */
#define VAVEVAR_TAG_UNKNOWN 2    /* a tag that a job does not take */
#define VAVEVAR_TAG_BAD_TYPE 3   /* another type than the tag's */
#define VAVEVAR_TAG_BAD_COUNT 4  /* a count outside the tag's */
#define VAVEVAR_TAG_BAD_VALUE 5  /* a value that the tag does not take (or NULL values) */
#define VAVEVAR_TAG_NO_MEMORY 6  /* no memory for the value */

/* Gives the page of an open job a tag from the list above, at any time from VLKDLBEGIN_WRITE
 * to VLKDLEND_WRITE: dwCount values of type wType at lpValues, in the host's byte order,
 * copied at once. A tag given again replaces its value. Returns VAVEVAR_TAG_SET, or another
 * result with nothing of the job changed, no error reported and the job able to go on. The page
 * keeps its directory in ascending tag order, each value kept outside its entry on a word
 * boundary, as every page is written. A profile must be an ICC profile (its own size the count,
 * "acsp" at byte 36) of the page's colours: GRAY for 1-bit pages and pages written as grey
 * ("TIFF_GREY"), RGB for palette and 24-bit pages. With hJob 0 the value is checked against the
 * tag alone, so that a host may check values before it begins a job (the profile's colour space
 * is then left to the job). */
VAVEVAR_API int16_t VLKDLSET_TAG(uint16_t hJob, uint16_t wTag, uint16_t wType, uint32_t dwCount,
                                 const void *lpValues);

/* One record of the tags above. Fields are only ever added at the end. */
typedef struct vavevar_tag {
    uint16_t tag;       /* the TIFF tag number */
    uint16_t type;      /* the TIFF type that it takes */
    uint32_t min_count; /* the counts that it takes */
    uint32_t max_count;
    const char *name;   /* as TIFF 6.0 and libtiff name it: "ImageDescription" */
} vavevar_tag;

/* The records in ascending tag order from index 0; NULL past the last. */
VAVEVAR_API const vavevar_tag *vavevar_tag_at(size_t index);
/* The text of a result of VLKDLSET_TAG, as a message may show it; "an unknown result" for any
 * other value. */
VAVEVAR_API const char *vavevar_tag_result_text(int result);

/* ---- Runs: many pages added to a file as one change ---------------------------------- */

/* Begins a run on a file: opens or creates it, and locks and walks it, as VLKDLBEGIN_WRITE does
 * (error 1 and 0 on the same failures, and when the calling thread already has a run on the
 * file). Returns the run's handle. Until VLKDLEND_RUN, every job that the calling thread begins
 * on that file joins the run, one job at a time: it writes its page past everything the file
 * held and links it from the run's page before, with no sync of its own (the job's
 * "TIFF_SYNC" and "TIFF_LOCK_WAIT" are the run's). The first page is reached from nothing the
 * file showed before. The run holds the file's lock throughout, so that another writer's jobs
 * wait for the run's end and never come between its pages. A job of the run that fails takes
 * its own page back and leaves the run's pages before it as they were. Options: those of
 * VLKDLBEGIN_WRITE that concern the file ("TIFF_LOCK_WAIT", "TIFF_SYNC"). A file that the run
 * creates takes the form ("TIFF_BIGTIFF") that the job of its first page chooses; the run's
 * later pages take that form, and pages past the 4 GiB of a classic file are refused (error 4). */
VAVEVAR_API uint16_t VLKDLBEGIN_RUN(const char *lpszFile, uint16_t hOptions);

/* Ends a run. With wCommit nonzero, the run's pages are synced, then the one link that adds
 * them to the file (the old last directory's, or a new file's header) is written and synced
 * (a file that the run created has its folder synced too): a power loss or a dead process at
 * any moment leaves the file with its old pages, or with its old pages and all of the run's.
 * With wCommit 0, or when the commit fails, the run's bytes are taken back: a file that the run
 * created is removed, an existing file is cut back to its old length. Bytes that a process
 * that died in a run wrote past the old end are reached by no directory; the next job writes
 * after them. Returns 1; 0 for a handle that names no open run, while a job of the run is open,
 * or when the commit or the take-back failed (error 3). */
VAVEVAR_API int16_t VLKDLEND_RUN(uint16_t hRun, uint16_t wCommit);

/* The file offset of the directory of the run's last page, 0 while it has none, for a host that
 * reads back what it wrote before the run links it in (64 bits, as a BigTIFF file's directories
 * may lie past 4 GiB); lpdwPage (may be NULL) receives that page's number in the file, counted
 * from 1 over the pages it held before the run. */
VAVEVAR_API uint64_t VLKDLRUN_PAGE(uint16_t hRun, uint32_t *lpdwPage);

/* ---- Toolkit: option blocks ---------------------------------------------------------- */

#pragma pack(push, 1)
/* The option text block behind an option-block handle. Its allocated size is always
 * wCapacity + 10 bytes. */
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

/* Every entry is formatted in a buffer of 200 bytes: a key has at most 197 characters, the key
 * and the value of one entry at most 195 together. Keys hold neither a carriage return nor an
 * equals sign, values no carriage return. Keys and values are stored upper-cased (a to z only),
 * and a key matches only at the start of an entry, whatever its case. */
#define VAVEVAR_OPTKEY_MAX 197
#define VAVEVAR_OPTENTRY_MAX 195

/* Makes a block: 58 bytes and empty when lpszText is NULL; otherwise the caller's text is
 * upper-cased in place and copied into a block of its length + 8 bytes. Returns the block's
 * handle; 0 when no memory can be had or the text is longer than 32767 characters. */
VAVEVAR_API uint16_t OptBlkCreate(char *lpszText);
/* Frees the option block: 0 on success, the handle unchanged when it names no option block
 * (a handle of another kind is never freed). */
VAVEVAR_API uint16_t OptBlkFree(uint16_t hBlock);
/* Replaces the key's entry with "\rKEY = VALUE" at the end of the text, or removes it when
 * lpszValue is NULL; a NULL key changes nothing. Grows the block by the entry's size + 50 bytes
 * when it is short of room. Returns the handle under which the block now lives, or 0 when hBlock
 * names no sound option block, the key or entry breaks the limits above, or the block cannot
 * grow; on 0 the block is unchanged. */
VAVEVAR_API uint16_t OptBlkSet(uint16_t hBlock, const char *lpszKey, const char *lpszValue);
/* The host's option lookup ("VeltOptBlkGet"): copies the key's value, up to the next entry, into
 * lpszValue with a NUL and returns 0; returns 1, leaving the buffer untouched, when the handle
 * names no sound option block or the key is absent or invalid. A value longer than 195
 * characters (possible only in a created text) reads as absent, so 196 bytes always suffice. */
VAVEVAR_API int16_t OptBlkGet(uint16_t hBlock, const char *lpszKey, char *lpszValue);
/* On a locked block whose room the caller has checked: removes the key's entry, or appends
 * "\rKEY = VALUE". Both return 0; 1 when the block lacks the magic or the key or entry breaks
 * the limits above, and the block is then unchanged. */
VAVEVAR_API int16_t OptBlkDelete(OPTIONBLOCK *lpBlock, const char *lpszKey);
VAVEVAR_API int16_t OptBlkAppend(OPTIONBLOCK *lpBlock, const char *lpszKey, const char *lpszValue);

/* ---- Toolkit: file-system routines --------------------------------------------------- */

/* Paths are taken in the DOS form: backslashes (or slashes) between names, and a leading drive
 * letter ("C:"), which is accepted and ignored because this platform has one file tree and one
 * current directory. A file is read-only when its owner may not write it. */

/* Attribute bits of a find record and of a search's mask. */
#define VAVEVAR_FA_READONLY 0x01  /* the owner's write permission is off */
#define VAVEVAR_FA_HIDDEN 0x02    /* the name begins with a dot */
#define VAVEVAR_FA_SYSTEM 0x04    /* neither a regular file nor a directory (device, pipe...) */
#define VAVEVAR_FA_DIRECTORY 0x10
#define VAVEVAR_FA_ARCHIVE 0x20   /* a regular file */

/* The DOS error codes that the routines return. */
#define VAVEVAR_FS_FILE_NOT_FOUND 2
#define VAVEVAR_FS_PATH_NOT_FOUND 3
#define VAVEVAR_FS_ACCESS_DENIED 5
#define VAVEVAR_FS_NO_MEMORY 8
#define VAVEVAR_FS_NO_MORE_FILES 18

#pragma pack(push, 1)
/* The caller's 43-byte search area. */
typedef struct FINDRECORD {
    uint8_t abReserved[21]; /* which search this is: a tag, a slot and a serial, no pointer */
    uint8_t bAttrib;        /* VAVEVAR_FA_* */
    uint16_t wTime;         /* DOS packed local time of last write (seconds / 2) */
    uint16_t wDate;         /* DOS packed local date of last write, 1980 to 2107 */
    uint32_t dwSize;        /* file size, 0xFFFFFFFF when larger; 0 for a directory */
    char szName[13];        /* name, NUL-terminated; longer names are skipped */
} FINDRECORD;
#pragma pack(pop)
VAVEVAR_STATIC_ASSERT(sizeof(FINDRECORD) == 43, "FINDRECORD is 43 bytes");
VAVEVAR_STATIC_ASSERT(offsetof(FINDRECORD, bAttrib) == 21, "bAttrib at 21");
VAVEVAR_STATIC_ASSERT(offsetof(FINDRECORD, dwSize) == 26, "dwSize at 26");
VAVEVAR_STATIC_ASSERT(offsetof(FINDRECORD, szName) == 30, "szName at 30");

/* Starts a search of the directory that the pattern names for the names that match its last
 * component: '*' any run of characters, '?' one character, letters in either case, and a final
 * ".*" also matches a name without a dot. Regular files always match; hidden, system and
 * directory entries only when wAttrib holds their bit. "." and ".." are never found. Names come
 * in byte order; only lpArea's 43 bytes are written. Returns 0 with the first match in lpArea;
 * otherwise 2 (nothing matches) or 3 (no such directory, or a NULL argument). The search keeps
 * no directory open between calls; a few of them may be left unfinished at once (the oldest is
 * then ended, and its next FsFindNext returns 18). */
VAVEVAR_API uint16_t FsFindFirst(const char *lpszPattern, uint16_t wAttrib, void *lpArea);
/* Continues the search that lpArea holds: 0 with the next match; 18 when no further name
 * matches, and for an area that holds no search. A search ended with 18 holds nothing more. */
VAVEVAR_API uint16_t FsFindNext(void *lpArea);
/* The current directory without leading separator and with backslashes between names (the root
 * is the empty text), in exactly n characters: NUL-padded, or cut to n without a NUL. A current
 * directory that cannot be read gives the empty text. Returns lpszDest. */
VAVEVAR_API char *FsGetCurDir(char *lpszDest, uint16_t n);
/* Makes the directory current for the whole process (every thread; see "Threads" above):
 * 0 on success, 3 when the directory cannot be made current. */
VAVEVAR_API uint16_t FsChangeDir(const char *lpszPath);
/* Deletes a file: 0, or 2 (no such file), 3 (no such directory), 5 (access denied: a
 * read-only file, a directory, or a file that the system refuses to remove). */
VAVEVAR_API uint16_t FsDeleteFile(const char *lpszPath);
/* Loads a library by its path with the library's directory current during the load (so that
 * its initialisation sees it): the load runs on a thread of its own whose current directory is
 * the library's, so no other thread's changes. Returns a module handle of 32 or more, or an
 * error value below 32: 2 (not found or not loadable), 3 (its directory cannot be made
 * current), 8 (no handle or no thread left). */
VAVEVAR_API uint16_t FsLoadLibrary(const char *lpszPath);
/* Writes dwCount bytes to the file descriptor in pieces of at most 8096 bytes, stopping at the
 * first piece that is written short or fails. Returns the bytes written: dwCount, or less. */
VAVEVAR_API uint32_t FsWriteHuge(uint16_t hFile, const void *lpBuffer, uint32_t dwCount);

#ifdef __cplusplus
}
#endif

#endif /* VAVEVAR_H */
