/* check_example.c - reads the file that vavevar_example wrote with libtiff and compares it with
 * the two pictures the example means, drawn again here pixel by pixel: the page count, each
 * page's size, depth and compression, and every pixel's colour. Usage: check_example FILE.tif */
#include <stdio.h>
#include <stdlib.h>

#include <tiffio.h>

enum { kWidth = 200, kHeight = 100 };

typedef struct PAGECHECK {
    uint16_t wBits;
    uint16_t wCompression;
    uint32_t (*lpfnColour)(uint32_t x, uint32_t y); /* 0xRRGGBB, y counted from the top */
} PAGECHECK;

/* Black and white diagonal stripes, 10 pixels wide, white first at the top left corner. */
static uint32_t StripeColour(uint32_t x, uint32_t y) {
    return (x + y) / 10 % 2 == 0 ? 0xFFFFFFu : 0;
}

/* Colour i of the palette is red i, green 255 - i, blue 3 i (modulo 256), at i = x XOR y. */
static uint32_t XorColour(uint32_t x, uint32_t y) {
    uint32_t i = x ^ y;
    return i << 16 | (255 - i) << 8 | (3 * i & 0xFF);
}

static const PAGECHECK aPages[] = {
    {1, COMPRESSION_CCITTFAX4, StripeColour},
    {8, COMPRESSION_LZW, XorColour},
};

/* The page's tags and pixels against what it should hold; prints the first difference. */
static int CheckPage(TIFF *tif, int nPage, const PAGECHECK *lpCheck) {
    uint32_t dwWidth = 0, dwHeight = 0;
    uint16_t wBits = 0, wCompression = 0;
    int bTags = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &dwWidth) &&
                TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &dwHeight) &&
                TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &wBits) &&
                TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &wCompression);
    if (!bTags || dwWidth != kWidth || dwHeight != kHeight || wBits != lpCheck->wBits ||
        wCompression != lpCheck->wCompression) {
        fprintf(stderr, "page %d: %ux%u, %u bits, compression %u; expected %dx%d, %u bits, %u\n",
                nPage, dwWidth, dwHeight, wBits, wCompression, kWidth, kHeight, lpCheck->wBits,
                lpCheck->wCompression);
        return 0;
    }
    uint32_t *lpRaster = malloc(sizeof(uint32_t) * kWidth * kHeight);
    int bOk = lpRaster != NULL &&
              TIFFReadRGBAImageOriented(tif, kWidth, kHeight, lpRaster, ORIENTATION_TOPLEFT, 0);
    for (uint32_t n = 0; bOk && n < kWidth * kHeight; ++n) {
        uint32_t x = n % kWidth, y = n / kWidth, px = lpRaster[n];
        uint32_t dwGot = TIFFGetR(px) << 16 | TIFFGetG(px) << 8 | TIFFGetB(px);
        uint32_t dwWant = lpCheck->lpfnColour(x, y);
        if (dwGot != dwWant) {
            fprintf(stderr, "page %d: pixel (%u, %u) is %06X, expected %06X\n", nPage, x, y, dwGot,
                    dwWant);
            bOk = 0;
        }
    }
    free(lpRaster);
    return bOk;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: check_example FILE.tif\n");
        return 2;
    }
    TIFF *tif = TIFFOpen(argv[1], "r");
    if (tif == NULL)
        return 1;
    int nPages = TIFFNumberOfDirectories(tif);
    int bOk = nPages == 2;
    if (!bOk)
        fprintf(stderr, "%s holds %d pages, expected 2\n", argv[1], nPages);
    for (int i = 0; bOk && i < 2; ++i)
        bOk = TIFFSetDirectory(tif, (uint16_t)i) && CheckPage(tif, i + 1, &aPages[i]);
    TIFFClose(tif);
    if (bOk)
        printf("%s: 2 pages, Group 4 and LZW, every pixel as drawn\n", argv[1]);
    return bOk ? 0 : 1;
}
