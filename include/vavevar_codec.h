/* vavevar_codec.h - the filter's encoders on their own: PackBits, CCITT Modified Huffman,
 * T.4 one-dimensional (Group 3), T.6 (Group 4) and LZW, from rows in memory into buffers that
 * the caller gives, either a whole raster at once or row by row. Usable from C and C++. Both
 * libvavevar.so (beside the filter) and libvavevar_codec.so (alone) carry these functions.
 *
 * Every function is safe to call from any thread; an encoder is used by one thread at a time.
 * No function writes past the out_size bytes it is given, or reads rows past nrows rows of
 * stride bytes; arguments out of range give VAVEVAR_E_ARGUMENT and change nothing.
 *
 * What the output is, for a TIFF file (one call of vavevar_encode, or one encoder, per strip):
 *   scheme             TIFF Compression   tags the strip needs
 *   VAVEVAR_PACKBITS   32773
 *   VAVEVAR_CCITT_MH   2                  T4Options and T6Options absent
 *   VAVEVAR_CCITT_G3   3                  T4Options 0, or 4 (fill bits) with VAVEVAR_BYTE_ALIGN;
 *                                         TIFF readers want the EOLs, so no VAVEVAR_NO_EOL
 *   VAVEVAR_CCITT_G4   4                  T6Options 0
 *   VAVEVAR_LZW        5                  Predictor 2 with VAVEVAR_PREDICTOR, else 1
 * The CCITT schemes code white pixels as white runs whatever the flags: VAVEVAR_BLACK_IS_1 says
 * only which of the caller's bits are black. TIFF readers decode white runs to 0 bits, so the
 * file says PhotometricInterpretation 0 (WhiteIsZero); their bits come most significant first
 * (FillOrder 1).
 *
 * And for a PDF image with /Filter /CCITTFaxDecode (Columns = width, Rows = height):
 *   VAVEVAR_CCITT_G4   K -1; EndOfBlock true with VAVEVAR_EOFB, else false
 *   VAVEVAR_CCITT_G3   K 0; EndOfLine true (false with VAVEVAR_NO_EOL); EncodedByteAlign true
 *                      with VAVEVAR_BYTE_ALIGN; EndOfBlock true with VAVEVAR_RTC, else false
 *   VAVEVAR_CCITT_MH   K 0, EndOfLine false, EncodedByteAlign true, EndOfBlock false
 *   BlackIs1 false (the default) whatever the flags: PDF's decoder then gives white pixels as 1
 *   bits, which /DeviceGray shows white (with BlackIs1 true it would need /Decode [1 0]).
 * No PackBits length byte is 128, so with the byte 128 appended the output is a
 * /RunLengthDecode stream. LZW is /LZWDecode with EarlyChange 1 (the default) and, with
 * VAVEVAR_PREDICTOR, /DecodeParms << /Predictor 2 /Colors c /BitsPerComponent b /Columns width >>;
 * PDF's 16-bit samples are big-endian (VAVEVAR_BIG_ENDIAN). */
#ifndef VAVEVAR_CODEC_H
#define VAVEVAR_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VAVEVAR_BUILDING)
#define VAVEVAR_CODEC_API __attribute__((visibility("default")))
#else
#define VAVEVAR_CODEC_API
#endif

/* ---- Schemes: the TIFF Compression value each one writes ------------------------------- */

#define VAVEVAR_CCITT_MH 2     /* Modified Huffman: each row begins on a byte, no EOL */
#define VAVEVAR_CCITT_G3 3     /* T.4 one-dimensional: an EOL before the first row and after every row */
#define VAVEVAR_CCITT_G4 4     /* T.6 two-dimensional, against an all-white line above the first row */
#define VAVEVAR_LZW 5          /* TIFF's LZW: Clear first, codes of 9 to 12 bits, EndOfInformation last */
#define VAVEVAR_PACKBITS 32773 /* each row packed by itself into literal stretches and runs */

/* ---- Flags: each is allowed only with the schemes named ------------------------------- */

/* CCITT: a 1 bit is a black pixel. Without it a 1 bit is white, a 0 bit black. */
#define VAVEVAR_BLACK_IS_1 0x0001u
/* G3: no EOLs at all (PDF's EndOfLine false); rows follow each other bit after bit. */
#define VAVEVAR_NO_EOL 0x0002u
/* G3: zero fill bits before each EOL, so that every EOL ends on a byte boundary; with
 * VAVEVAR_NO_EOL, every row begins on a byte boundary instead. */
#define VAVEVAR_BYTE_ALIGN 0x0004u
/* G3: RTC, six EOLs, after the last row. */
#define VAVEVAR_RTC 0x0008u
/* G4: EOFB, two EOLs, after the last row. */
#define VAVEVAR_EOFB 0x0010u
/* LZW: TIFF's Predictor 2 first, each sample less the same sample of the pixel before it;
 * bits_per_pixel 8 (one 8-bit sample), 16 (one 16-bit sample) or 24 (three 8-bit samples). */
#define VAVEVAR_PREDICTOR 0x0020u
/* LZW with VAVEVAR_PREDICTOR at 16 bits: the samples are big-endian, as in a TIFF file that
 * begins "MM"; without it little-endian, as in one that begins "II". The output holds them in
 * that order. */
#define VAVEVAR_BIG_ENDIAN 0x0040u

/* ---- Results ---------------------------------------------------------------------------- */

#define VAVEVAR_OK 0
/* The output buffer filled up: call again with more room (encoder functions only). */
#define VAVEVAR_OUTPUT_FULL 1
/* A null pointer where one is not allowed; an unknown scheme or flag, or a flag that the
 * scheme does not take; a width of 0 or above 65535; a height of 0; a bits_per_pixel that the
 * scheme does not take (CCITT: 1; PackBits and LZW: 1, 2, 4, 8, 16, 24 or 32, and with
 * VAVEVAR_PREDICTOR 8, 16 or 24); a stride whose size is less than a row's bytes, or with
 * which the rows would reach past either end of the address space. */
#define VAVEVAR_E_ARGUMENT (-1)
/* vavevar_encode: the output does not fit in out_size bytes. */
#define VAVEVAR_E_ROOM (-2)
#define VAVEVAR_E_MEMORY (-3)
/* Rows or finish after the encoder has finished. */
#define VAVEVAR_E_STATE (-4)

/* Texts for the results above, as messages may show them: "the output did not fit", say. Any
 * other value gives "an unknown result". The text is the library's own and lives as long as it. */
VAVEVAR_CODEC_API const char *vavevar_result_text(int result);

/* ---- The table of schemes ------------------------------------------------------------------ */
/* One record for each compression that the library writes, "none" included. Hosts take their
 * names, option words and rules from here rather than keeping lists of their own. Fields are
 * only ever added at the end. */
typedef struct vavevar_scheme {
    int compression;         /* the TIFF Compression value; the coders' scheme argument */
    const char *name;        /* as the host's -c and the Python package take it: "g4" */
    const char *label;       /* as messages show it: "G4" */
    const char *aliases;     /* other names users know it by, blank-separated: "group4 ccittfax4" */
    const char *option_word; /* the filter's TIFF_COMPRESS value that asks for it, or NULL */
    uint32_t flags;          /* the flags that the coders take with it */
    uint64_t depths;         /* bit n set: the coders take rows of n bits a pixel (0: no coder) */
    uint64_t predictor_depths;      /* the same with VAVEVAR_PREDICTOR */
    uint64_t page_depths;           /* bit n set: the filter writes n-bit pages with it */
    uint64_t predictor_page_depths; /* bit n set: such a page takes TIFF_PREDICTOR 2 */
    uint64_t default_depths;        /* bit n set: the filter's choice for an n-bit page when
                                       COMPRESS is ON and no option word chooses */
    int bilevel_photometric;        /* the PhotometricInterpretation of its 1-bit pages */
} vavevar_scheme;

/* The table's records in order, from index 0 ("none"); NULL past the last. */
VAVEVAR_CODEC_API const vavevar_scheme *vavevar_scheme_at(size_t index);

/* The record of which name is a scheme's name or one of its aliases, in any case; NULL for
 * none (and for a NULL name). */
VAVEVAR_CODEC_API const vavevar_scheme *vavevar_scheme_named(const char *name);

/* The scheme that the filter writes an n-bit page with when its option COMPRESS is ON and its
 * option TIFF_COMPRESS is option_word (in upper case, as the option block holds its values;
 * NULL when absent): the scheme of that word when it writes such pages, else the default for
 * the depth. NULL for a depth that no scheme writes. */
VAVEVAR_CODEC_API const vavevar_scheme *vavevar_page_scheme(const char *option_word,
                                                            uint32_t bits_per_pixel);

/* The flag of that name in any case ("black_is_1", "no_eol", "byte_align", "rtc", "eofb",
 * "predictor", "big_endian": the macro's name without VAVEVAR_), 0 for none; and the name of
 * a single flag, NULL for any other value. */
VAVEVAR_CODEC_API uint32_t vavevar_flag_named(const char *name);
VAVEVAR_CODEC_API const char *vavevar_flag_name(uint32_t flag);

/* The library's version, as its version record states it: "2.01.001". */
VAVEVAR_CODEC_API const char *vavevar_version(void);

/* ---- Rows ------------------------------------------------------------------------------- */
/* A row is (width * bits_per_pixel + 7) / 8 bytes, pixels packed from the most significant bit
 * of its first byte; the bits after the last pixel are ignored by the CCITT schemes and coded
 * as they are by PackBits and LZW. Rows are taken from the top: row i starts at
 * rows + i * stride, and a negative stride takes a bottom-up bitmap from its last row. The
 * rows are only read, and only during the call. */

/* ---- A whole raster at once -------------------------------------------------------------- */

/* A number of bytes that vavevar_encode never exceeds for these arguments, whatever the rows:
 * the worst case of every row and the stream's opening and closing once, close to what the
 * least compressible rows of that size take (LZW: about 1.5 bytes a byte; PackBits: 4 bytes for
 * 3; CCITT: 6 bits a pixel, Group 4 7). 0 when the arguments are out of range (as for
 * VAVEVAR_E_ARGUMENT) or the figure does not fit in a size_t. */
VAVEVAR_CODEC_API size_t vavevar_encode_bound(int scheme, uint32_t flags, uint32_t width,
                                              uint32_t height, uint32_t bits_per_pixel);

/* Encodes height rows into out as one complete stream (one TIFF strip). Returns the bytes
 * written (at least 1), or a negative VAVEVAR_E_ code; on VAVEVAR_E_ROOM the first out_size
 * bytes of out may have been written. A buffer of vavevar_encode_bound bytes always fits. */
VAVEVAR_CODEC_API int64_t vavevar_encode(int scheme, uint32_t flags, uint32_t width,
                                         uint32_t height, uint32_t bits_per_pixel,
                                         const void *rows, ptrdiff_t stride, void *out,
                                         size_t out_size);

/* ---- Row by row -------------------------------------------------------------------------- */

typedef struct vavevar_encoder vavevar_encoder;

/* A new encoder for one stream of rows of that width, in *encoder. Returns VAVEVAR_OK, or
 * VAVEVAR_E_ARGUMENT or VAVEVAR_E_MEMORY with *encoder set to NULL (when encoder is not
 * NULL). It holds a few rows' worth of memory (LZW: its dictionary, about 2 MB), whatever
 * the height. */
VAVEVAR_CODEC_API int vavevar_encoder_new(vavevar_encoder **encoder, int scheme, uint32_t flags,
                                          uint32_t width, uint32_t bits_per_pixel);

/* Codes up to nrows rows into out. Sets *rows_taken to the rows it took and *written to the
 * bytes it stored at out (both when not NULL, which they may not be when nrows or out_size is
 * not 0). Returns VAVEVAR_OK when it took every row, VAVEVAR_OUTPUT_FULL when out filled up
 * first: call again with the rows from *rows_taken on and with more room. Output of a row that
 * did not fit waits in the encoder and comes first next time; any out_size, down to 1, makes
 * progress. Blocks of rows may be of any size: the stream is the same however they come. */
VAVEVAR_CODEC_API int vavevar_encoder_rows(vavevar_encoder *encoder, const void *rows,
                                           ptrdiff_t stride, uint32_t nrows, void *out,
                                           size_t out_size, uint32_t *rows_taken,
                                           size_t *written);

/* Ends the stream: the output still waiting, the last partial byte and the closing codes
 * (LZW's pending code and EndOfInformation, RTC, EOFB). Returns VAVEVAR_OK when all of it is
 * stored, VAVEVAR_OUTPUT_FULL when out filled up first: call again with more room. After
 * VAVEVAR_OK the encoder takes no more rows (VAVEVAR_E_STATE); free it. A stream needs at
 * least one row: finishing one without rows gives VAVEVAR_E_STATE. */
VAVEVAR_CODEC_API int vavevar_encoder_finish(vavevar_encoder *encoder, void *out,
                                             size_t out_size, size_t *written);

/* Frees the encoder (NULL allowed). */
VAVEVAR_CODEC_API void vavevar_encoder_free(vavevar_encoder *encoder);

#ifdef __cplusplus
}
#endif

#endif /* VAVEVAR_CODEC_H */
