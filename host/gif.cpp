// The GIF reader, through giflib: every frame becomes one page, the logical screen as a viewer
// shows it once the frame is drawn. The screen starts transparent; a frame's transparent pixels
// leave what is under them; before the next frame, disposal 2 clears the frame's rectangle to
// transparent and disposal 3 puts back what it covered. Transparent pixels show white, as alpha
// is composited on white elsewhere. A page of at most 256 colours is an 8-bit palette page.
// Only the part of the screen that frames have drawn on is held, so that a small file that
// declares a vast screen costs no more memory than its frames.
#include <gif_lib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "host/image.h"

namespace {

// A screen pixel: 0xRRGGBB with kOpaque set, or kClear.
constexpr uint32_t kOpaque = 1u << 24;
constexpr uint32_t kClear = 0;
constexpr uint32_t kWhite = 0xFFFFFF;
struct FreeScreen {
    void operator()(uint32_t *pixels) const { std::free(pixels); }
};

struct GifRect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
};

struct GifState {
    GifFileType *gif = nullptr;
    GifRect area;                 // the part of the screen that frames have drawn on
    // Its pixels, row by row; all else is clear. Allocated zeroed (clear) by calloc, whose large
    // blocks cost memory only where a frame's rows really draw.
    std::unique_ptr<uint32_t[], FreeScreen> screen;
    GraphicsControlBlock control{};                // for the next frame
    int disposal = DISPOSAL_UNSPECIFIED;           // of the frame last drawn
    GifRect drawn;                                 // that frame's rectangle on the screen
    std::vector<uint32_t> covered;                 // what it covered, kept for disposal 3
    std::unordered_map<uint32_t, uint8_t> indexOf; // an 8-bit page: colour to palette index
};

void DeleteState(void *p) {
    auto *st = static_cast<GifState *>(p);
    int error = 0;
    if (st->gif != nullptr)
        DGifCloseFile(st->gif, &error);
    delete st;
}

int ReadGifBytes(GifFileType *gif, GifByteType *buf, int size) {
    return static_cast<int>(
        std::fread(buf, 1, static_cast<size_t>(size), static_cast<FILE *>(gif->UserData)));
}

std::string Damaged(int error) {
    const char *text = GifErrorString(error);
    return std::string("the GIF is damaged or truncated (giflib: ") +
           (text != nullptr ? text : "unknown error") + ")";
}

void NoControl(GraphicsControlBlock &control) {
    control = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
}

GifState *OpenGif(HostImage &img, std::string &why) {
    auto *st = new GifState;
    img.decoder = std::shared_ptr<void>(st, DeleteState);
    int error = 0;
    st->gif = DGifOpen(img.file.get(), ReadGifBytes, &error);
    if (st->gif == nullptr) {
        why = Damaged(error);
        return nullptr;
    }
    img.width = static_cast<uint32_t>(st->gif->SWidth);
    img.height = static_cast<uint32_t>(st->gif->SHeight);
    if (img.width == 0 || img.height == 0) {
        why = "the GIF's screen has no pixels (damaged)";
        return nullptr;
    }
    if (!HostCheckSides(img, why))
        return nullptr;
    NoControl(st->control);
    return st;
}

bool MatchesGif(const uint8_t *head, size_t size) {
    return size >= 6 &&
           (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

bool Inside(const GifRect &r, uint32_t x, uint32_t y) {
    return x >= r.left && x - r.left < r.width && y >= r.top && y - r.top < r.height;
}

// The held pixel at (x, y) of the screen, which lies in the drawn area.
uint32_t *At(GifState &st, uint32_t x, uint32_t y) {
    return st.screen.get() + static_cast<size_t>(y - st.area.top) * st.area.width +
           (x - st.area.left);
}

// Grows the drawn area to take in the rectangle, the pixels it adds clear: false when there is
// no memory for it.
bool Cover(GifState &st, const GifRect &r) {
    const GifRect old = st.area;
    if (r.width == 0 || r.height == 0 ||
        (Inside(old, r.left, r.top) && Inside(old, r.left + r.width - 1, r.top + r.height - 1)))
        return true;
    GifRect grown = r;
    if (old.width != 0) {
        grown.left = std::min(old.left, r.left);
        grown.top = std::min(old.top, r.top);
        grown.width = std::max(old.left + old.width, r.left + r.width) - grown.left;
        grown.height = std::max(old.top + old.height, r.top + r.height) - grown.top;
    }
    static_assert(kClear == 0, "the screen is cleared by zeroed memory");
    std::unique_ptr<uint32_t[], FreeScreen> held(static_cast<uint32_t *>(
        std::calloc(static_cast<size_t>(grown.width) * grown.height, sizeof(uint32_t))));
    if (held == nullptr)
        return false;
    for (uint32_t y = 0; y < old.height; ++y)
        std::memcpy(held.get() + static_cast<size_t>(old.top + y - grown.top) * grown.width +
                        (old.left - grown.left),
                    st.screen.get() + static_cast<size_t>(y) * old.width,
                    old.width * sizeof(uint32_t));
    st.screen = std::move(held);
    st.area = grown;
    return true;
}

// Copies the rectangle out of the screen (toScreen false) or back into it.
void CopyRect(GifState &st, const GifRect &r, std::vector<uint32_t> &keep, bool toScreen) {
    keep.resize(static_cast<size_t>(r.width) * r.height);
    for (uint32_t y = 0; y < r.height; ++y) {
        uint32_t *row = At(st, r.left, r.top + y);
        uint32_t *kept = keep.data() + static_cast<size_t>(y) * r.width;
        std::memcpy(toScreen ? row : kept, toScreen ? kept : row, r.width * sizeof(uint32_t));
    }
}

// The last frame's disposal, before the next frame is drawn.
void Dispose(GifState &st) {
    const GifRect &r = st.drawn;
    if (st.disposal == DISPOSE_BACKGROUND) {
        for (uint32_t y = 0; y < r.height; ++y)
            std::fill_n(At(st, r.left, r.top + y), r.width, kClear);
    } else if (st.disposal == DISPOSE_PREVIOUS) {
        CopyRect(st, r, st.covered, true);
    }
    st.disposal = DISPOSAL_UNSPECIFIED;
}

// The part of the frame that lies on the screen; a frame wholly off it has none at all, neither
// rows nor columns, so that nothing of the screen is touched for it.
GifRect OnScreen(const GifState &st, const GifImageDesc &d) {
    GifRect r;
    uint32_t sw = static_cast<uint32_t>(st.gif->SWidth),
             sh = static_cast<uint32_t>(st.gif->SHeight);
    r.left = std::min(static_cast<uint32_t>(d.Left), sw);
    r.top = std::min(static_cast<uint32_t>(d.Top), sh);
    r.width = std::min(static_cast<uint32_t>(d.Width), sw - r.left);
    r.height = std::min(static_cast<uint32_t>(d.Height), sh - r.top);
    return r.width == 0 || r.height == 0 ? GifRect{} : r;
}

// The frame's rows in the order they are stored: four passes when interlaced.
uint32_t StoredRow(uint32_t i, uint32_t height, bool interlaced) {
    if (!interlaced)
        return i;
    constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        uint32_t rows =
            height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (i < rows)
            return kStart[pass] + i * kStep[pass];
        i -= rows;
    }
    return height;
}

void DrawLine(GifState &st, const GifRect &r, uint32_t y, const GifPixelType *line,
              const ColorMapObject *map) {
    if (y >= r.height)
        return;
    uint32_t *row = At(st, r.left, r.top + y);
    for (uint32_t x = 0; x < r.width; ++x) {
        int index = line[x];
        if (index == st.control.TransparentColor)
            continue;
        const GifColorType c = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
        row[x] = kOpaque | static_cast<uint32_t>(c.Red) << 16 |
                 static_cast<uint32_t>(c.Green) << 8 | c.Blue;
    }
}

// Reads the frame whose descriptor comes next and draws it on the screen.
bool DrawFrame(GifState &st, std::string &why) {
    GifFileType *gif = st.gif;
    if (DGifGetImageDesc(gif) != GIF_OK) {
        why = Damaged(gif->Error);
        return false;
    }
    const GifImageDesc &d = gif->Image;
    const ColorMapObject *map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr || d.Width <= 0 || d.Height <= 0) {
        why = map == nullptr ? "a GIF frame has no colour table (damaged)"
                             : "a GIF frame has no pixels (damaged)";
        return false;
    }
    st.drawn = OnScreen(st, d);
    if (!Cover(st, st.drawn)) {
        why = "out of memory for the GIF's screen";
        return false;
    }
    st.disposal = st.control.DisposalMode;
    if (st.disposal == DISPOSE_PREVIOUS)
        CopyRect(st, st.drawn, st.covered, false);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    const auto height = static_cast<uint32_t>(d.Height);
    for (uint32_t i = 0; i < height; ++i) {
        if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) {
            why = Damaged(gif->Error);
            return false;
        }
        DrawLine(st, st.drawn, StoredRow(i, height, d.Interlace), line.data(), map);
    }
    NoControl(st.control);
    return true;
}

// Takes an extension; only the graphic control extension changes what is drawn.
bool TakeExtension(GifState &st, std::string &why) {
    int code = 0;
    GifByteType *block = nullptr;
    if (DGifGetExtension(st.gif, &code, &block) != GIF_OK) {
        why = Damaged(st.gif->Error);
        return false;
    }
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
        DGifExtensionToGCB(block[0], block + 1, &st.control) != GIF_OK) {
        why = "a GIF graphic control extension is damaged";
        return false;
    }
    while (block != nullptr) {
        if (DGifGetExtensionNext(st.gif, &block) != GIF_OK) {
            why = Damaged(st.gif->Error);
            return false;
        }
    }
    return true;
}

// Reads records up to the next frame and draws it: 1, 0 at the file's end, -1 when damaged.
// A file that ends where a record would begin has ended, as its trailer is often missing.
int NextFrame(GifState &st, uint32_t framesBefore, std::string &why) {
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(st.gif, &type) != GIF_OK) {
            if (framesBefore > 0 && st.gif->Error == D_GIF_ERR_READ_FAILED)
                return 0;
            why = Damaged(st.gif->Error);
            return -1;
        }
        if (type == TERMINATE_RECORD_TYPE)
            return 0;
        if (type == IMAGE_DESC_RECORD_TYPE)
            return DrawFrame(st, why) ? 1 : -1;
        if (type == EXTENSION_RECORD_TYPE && !TakeExtension(st, why))
            return -1;
    }
}

uint32_t Shown(uint32_t pixel) { return pixel & kOpaque ? pixel & 0xFFFFFF : kWhite; }

RGBQUAD Quad(uint32_t colour) {
    return RGBQUAD{static_cast<uint8_t>(colour), static_cast<uint8_t>(colour >> 8),
                   static_cast<uint8_t>(colour >> 16), 0};
}

// Visits the colours shown on the screen in the order of its rows, a clear stretch outside the
// drawn area once for the whole stretch, until visit returns false.
template <typename Visit> void ScanScreen(GifState &st, uint32_t width, uint32_t height, Visit visit) {
    const GifRect &area = st.area;
    for (uint32_t y = 0; y < height; ++y) {
        if (y < area.top || y - area.top >= area.height) {
            if (!visit(Shown(kClear)))
                return;
            continue;
        }
        if (area.left > 0 && !visit(Shown(kClear)))
            return;
        const uint32_t *row = At(st, area.left, y);
        for (uint32_t x = 0; x < area.width; ++x) {
            if (!visit(Shown(row[x])))
                return;
        }
        if (area.left + area.width < width && !visit(Shown(kClear)))
            return;
    }
}

// An 8-bit palette of the colours on the screen when they are 256 or fewer, the first of them
// in the order of the last frame's colour table; else a 24-bit page.
void ChooseDepth(GifState &st, HostImage &img) {
    std::unordered_map<uint32_t, int> seen;
    ScanScreen(st, img.width, img.height, [&](uint32_t colour) {
        seen.emplace(colour, -1);
        return seen.size() <= 256;
    });
    if (seen.size() > 256) {
        img.source.samples = kSamplesBgr;
        return;
    }
    const ColorMapObject *map =
        st.gif->Image.ColorMap != nullptr ? st.gif->Image.ColorMap : st.gif->SColorMap;
    int next = 0;
    auto place = [&](uint32_t colour) {
        auto it = seen.find(colour);
        if (it != seen.end() && it->second < 0)
            it->second = next++;
        return true;
    };
    for (int i = 0; i < map->ColorCount; ++i)
        place(static_cast<uint32_t>(map->Colors[i].Red) << 16 | map->Colors[i].Green << 8 |
              map->Colors[i].Blue);
    ScanScreen(st, img.width, img.height, place);
    img.source.samples = kSamplesIndexed;
    img.source.indexBits = 8;
    img.source.palette.assign(256, RGBQUAD{0, 0, 0, 0});
    for (const auto &[colour, index] : seen) {
        img.source.palette[static_cast<size_t>(index)] = Quad(colour);
        st.indexOf[colour] = static_cast<uint8_t>(index);
    }
}

int OpenGifPage(HostImage &img, std::string &why) {
    GifState *st =
        img.pagesOpened == 0 ? OpenGif(img, why) : static_cast<GifState *>(img.decoder.get());
    if (st == nullptr)
        return -1;
    Dispose(*st);
    st->indexOf.clear();
    int drawn = NextFrame(*st, img.pagesOpened, why);
    if (drawn != 1)
        return drawn;
    img.width = static_cast<uint32_t>(st->gif->SWidth);
    img.height = static_cast<uint32_t>(st->gif->SHeight);
    ChooseDepth(*st, img);
    return 1;
}

bool ReadGifRow(HostImage &img, uint8_t *out, std::string &) {
    auto &st = *static_cast<GifState *>(img.decoder.get());
    const uint32_t y = img.nextRow;
    for (uint32_t x = 0; x < img.width; ++x) {
        uint32_t colour = Shown(Inside(st.area, x, y) ? *At(st, x, y) : kClear);
        if (img.source.samples == kSamplesIndexed) {
            out[x] = st.indexOf[colour];
        } else {
            out[3 * x] = static_cast<uint8_t>(colour);
            out[3 * x + 1] = static_cast<uint8_t>(colour >> 8);
            out[3 * x + 2] = static_cast<uint8_t>(colour >> 16);
        }
    }
    return true;
}

} // namespace

const HostReader kHostReaderGif = {"GIF", MatchesGif, false, OpenGifPage, ReadGifRow};
