/* consumer.c - a tiny host built against an installed copy of the filter: it writes a 6 x 5
 * colour image as OUT.tif through the filter and the same pixels as OUT.ppm, for comparison.
 * It is linked as a plain program, exporting nothing, and asks for LZW through an option block
 * made with the toolkit: the filter must find that lookup by itself. */
#include <stdio.h>
#include <string.h>

#include <vavevar.h>

enum { kWidth = 6, kHeight = 5, kStride = 20 }; /* 18 bytes of pixels, padded to 4 */

static unsigned char Channel(int x, int y, int c) {
    return (unsigned char)(c == 0 ? x * 40 + 5 : c == 1 ? y * 50 + 7 : (x + 2 * y) * 20);
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    FILTERINFO info;
    memset(&info, 0, sizeof info);
    info.hHostInst = 1;
    VLKDLGET_EXT(&info);
    printf("%s %s %s\n", VLKDLGET_VER(), VAVEVAR_MODULE_VERSION, info.dwReply == 252 ? "ok" : "?");
    BITMAPINFOHEADER bmih;
    memset(&bmih, 0, sizeof bmih);
    bmih.biSize = sizeof bmih;
    bmih.biWidth = kWidth;
    bmih.biHeight = kHeight;
    bmih.biPlanes = 1;
    bmih.biBitCount = 24;
    unsigned char rows[kHeight * kStride];
    memset(rows, 0, sizeof rows);
    FILE *ppm = fopen(argv[2], "wb");
    if (ppm == NULL)
        return 1;
    fprintf(ppm, "P6\n%d %d\n255\n", kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char *px = rows + (kHeight - 1 - y) * kStride + 3 * x; /* bottom-up, BGR */
            for (int c = 0; c < 3; ++c) {
                px[2 - c] = Channel(x, y, c);
                fputc(Channel(x, y, c), ppm);
            }
        }
    }
    fclose(ppm);
    uint32_t reply = 0;
    uint16_t options = OptBlkSet(OptBlkCreate(NULL), "COMPRESS", "ON");
    uint16_t job = VLKDLBEGIN_WRITE(argv[1], &bmih, options, &reply);
    OptBlkFree(options);
    if (job == 0)
        return 1;
    STATUSINFO status;
    memset(&status, 0, sizeof status);
    status.lTotal = kHeight * kStride;
    int rc = VLKDLWRITE_BLOCK(job, kHeight, kStride, rows, &status);
    return VLKDLEND_WRITE(job, 0) == 1 && rc == 1 ? 0 : 1;
}
