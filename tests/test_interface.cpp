// The library's face to hosts: what it exports, the header's layouts seen from C and C++, and
// the queries and bindings of the entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/jobs.h"
#include "support/pageview.h"

// C linkage keeps the name unmangled, so the call can reach a function built as C. The layout test
// asks it by index, 0 to 5, and compares the answers with what this C++ unit computes from the
// same header.
extern "C" size_t VavevarCLayout(int i);

namespace {

// The lines that nm prints for a file, with the arguments given.
std::vector<std::string> ReadNmLines(const std::string &args, const char *pszFile) {
    std::string cmd = "nm " + args + " " + pszFile;
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<std::string> lines;
    if (p == nullptr)
        return lines;
    char szLine[4096];
    while (std::fgets(szLine, sizeof szLine, p))
        lines.emplace_back(szLine, std::strcspn(szLine, "\n"));
    EXPECT_EQ(pclose(p), 0);
    return lines;
}

// The functions that a shared library exports.
std::set<std::string> ReadExportedFunctions(const char *pszLibrary) {
    std::set<std::string> exported;
    for (const std::string &line : ReadNmLines("-D --defined-only", pszLibrary)) {
        char szType[8], szName[400];
        if (std::sscanf(line.c_str(), "%*s %7s %399s", szType, szName) == 2 && (szType[0] == 'T'))
            exported.insert(szName);
    }
    return exported;
}

// Every name in a file's symbol table, hidden and local ones too, demangled and with the
// anonymous namespace left out: "FindTag(TIFFSTATE*, unsigned short)", "nPoolsStarted".
std::vector<std::string> ReadSymbolNames(const char *pszFile) {
    const std::string kAnonymous = "(anonymous namespace)::";
    std::vector<std::string> names;
    for (std::string line : ReadNmLines("-C", pszFile)) {
        // "address type name", or "type name" for an undefined symbol.
        line.erase(0, line.find_first_not_of(' '));
        const bool bUndefined = line.size() > 1 && line[1] == ' ';
        std::string name = line.substr(bUndefined ? 2 : line.find(' ', line.find(' ') + 1) + 1);
        for (size_t n; (n = name.find(kAnonymous)) != std::string::npos;)
            name.erase(n, kAnonymous.size());
        names.push_back(name);
    }
    return names;
}

// Whether the names hold a function or an object of that name, outside any named scope.
bool HoldsSymbol(const std::vector<std::string> &names, const std::string &symbol) {
    return std::any_of(names.begin(), names.end(), [&](const std::string &name) {
        return name == symbol || name.rfind(symbol + "(", 0) == 0;
    });
}

// The hooks that the tests drive: the file layer's faults and change recorder, the strip pool's
// threshold and count, the LZW coder's loop, code state and spare dictionaries, the tag lookup.
const char *const kTestHooks[] = {"SetFileFault",       "ClearFileFault",   "CountFileOps",
                                  "TakeFileFault",      "SetFileRecorder",  "RecordFileChange",
                                  "IsRecordingFiles",   "SetMinParallelNs", "ResetMinParallelNs",
                                  "CountStripPools",    "qwMinParallelNs",  "nPoolsStarted",
                                  "ForceLzwLoop",       "ReadLzwLoop",      "ReadLzwCodeState",
                                  "CountSpareLzwDicts", "FindTag"};

const std::set<std::string> kCodecFunctions = {
    "vavevar_encode_bound", "vavevar_encode",        "vavevar_encoder_new",
    "vavevar_encoder_rows", "vavevar_encoder_finish", "vavevar_encoder_free",
    "vavevar_result_text",  "vavevar_scheme_at",      "vavevar_scheme_named",
    "vavevar_page_scheme",  "vavevar_flag_named",     "vavevar_flag_name",
    "vavevar_version"};

TEST(Interface, ExportsExactlyTheEntryPoints) {
    std::set<std::string> expected = {
        "LibMain", "WEP", "VLKDLGET_EXT", "VLKDLGET_VER", "VLKDLBEGIN_WRITE", "VLKDLWRITE_BLOCK",
        "VLKDLEND_WRITE", "VLKDLSET_TAG", "VLKDLSTRIP_PLAN", "VLKDLWRITE_STRIP", "VLKDLBEGIN_RUN",
        "VLKDLEND_RUN", "VLKDLRUN_PAGE", "vavevar_tag_at", "vavevar_tag_result_text", "OptBlkCreate",
        "OptBlkFree", "OptBlkSet", "OptBlkGet", "OptBlkDelete", "OptBlkAppend", "FsFindFirst",
        "FsFindNext", "FsGetCurDir", "FsChangeDir", "FsDeleteFile", "FsLoadLibrary", "FsWriteHuge"};
    expected.insert(kCodecFunctions.begin(), kCodecFunctions.end());
    EXPECT_EQ(ReadExportedFunctions(VAVEVAR_LIBRARY_PATH), expected);
}

TEST(Interface, CodecLibraryExportsOnlyTheCodecFunctions) {
    EXPECT_EQ(ReadExportedFunctions(VAVEVAR_CODEC_LIBRARY_PATH), kCodecFunctions);
}

// The shared libraries are built without the test hooks: no hook is in their symbol tables, where
// a routine of their own that no host sees is. The test program, built with them, holds each.
TEST(Interface, OnlyTheTestProgramHoldsTheTestHooks) {
    const std::string sTests = std::filesystem::read_symlink("/proc/self/exe");
    for (const std::string &file :
         {std::string(VAVEVAR_LIBRARY_PATH), std::string(VAVEVAR_CODEC_LIBRARY_PATH), sTests}) {
        const std::vector<std::string> names = ReadSymbolNames(file.c_str());
        EXPECT_TRUE(HoldsSymbol(names, "FreeSpareLzwDicts")) << file;
        for (const char *pszHook : kTestHooks)
            EXPECT_EQ(HoldsSymbol(names, pszHook), file == sTests) << file << ": " << pszHook;
    }
}

TEST(Interface, HeaderLayoutsAgreeBetweenCAndCxx) {
    EXPECT_EQ(VavevarCLayout(0), sizeof(FILTERINFO));
    EXPECT_EQ(VavevarCLayout(1), sizeof(STATUSINFO));
    EXPECT_EQ(VavevarCLayout(2), offsetof(STATUSINFO, lpfnProgress));
    EXPECT_EQ(VavevarCLayout(3), sizeof(OPTIONBLOCK));
    EXPECT_EQ(VavevarCLayout(4), 43u);
    EXPECT_EQ(VavevarCLayout(5), 1u);
    EXPECT_STREQ(vavevar_message_text(1), "Unable to open file.");
    EXPECT_STREQ(vavevar_message_text(2), "Error writing export file header.");
    EXPECT_NE(vavevar_message_text(4), nullptr);
    EXPECT_EQ(vavevar_message_text(5), nullptr);
}

std::vector<std::string> vecSecondErrors;
int16_t SecondCallback(uint16_t hInst, uint16_t, const char *, const char *lpszFile) {
    EXPECT_NE(hInst, 0);
    vecSecondErrors.push_back(lpszFile);
    return 0;
}

TEST(Interface, LaterBindingsReplaceTheCallbackAndKeepTheLookup) {
    BindTestHost();
    FILTERINFO info{};
    info.lpfnError = SecondCallback;
    info.hHostInst = 0; // keeps the option lookup bound before
    EXPECT_STREQ(VLKDLGET_EXT(&info), "TIF;Tag Image File Format (*.tif)");
    EXPECT_EQ(info.dwReply, 252u);
    // The directory does not exist, so the open fails and forces an error report, which shows
    // which callback is bound now.
    EXPECT_EQ(VLKDLBEGIN_WRITE("/nonexistent-dir/a.tif",
                               MakeImage(2, 2, 1, [](int32_t, int32_t) { return 1u; }).Header(), 0,
                               nullptr),
              0);
    EXPECT_EQ(vecSecondErrors, std::vector<std::string>{"/nonexistent-dir/a.tif"});
    // The first callback stayed silent, so the second replaced it rather than joining it.
    EXPECT_TRUE(ReportedErrors().empty());

    // The option lookup bound by BindTestHost still answers: compression is asked for.
    TESTIMAGE img = MakeImage(8, 2, 8, [](int32_t x, int32_t) { return static_cast<uint32_t>(x); });
    std::string path = TempPath("bound.tif");
    ASSERT_EQ(WriteImage(path, img, MakeOptions({{"COMPRESS", "ON"}})), 1);
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    // TIFF code 5 is LZW. A lost lookup would give 1, uncompressed, as in the test of absent
    // options.
    EXPECT_EQ(page.wCompression, 5);
    // Bindings outlast a call, so SecondCallback would otherwise stay bound for later tests.
    BindTestHost();
}

TEST(Interface, AbsentOptionsMeanEveryDefault) {
    BindTestHost();
    TESTIMAGE img = MakeImage(8, 2, 1, [](int32_t x, int32_t) { return static_cast<uint32_t>(x & 1); });
    std::string path = TempPath("defaults.tif");
    ASSERT_EQ(WriteImage(path, img, 0), 1); // handle 0: the lookup finds no key
    PAGEVIEW page;
    ASSERT_TRUE(ReadPage(path, 0, &page));
    EXPECT_EQ(page.wCompression, 1);
    EXPECT_EQ(page.wFillOrder, 1);
    // 2835 × 0.0254 is 72.009, outside this comparison's tolerance of a few ULPs, so the stored
    // value must be rounded to 72.
    EXPECT_FLOAT_EQ(page.fXRes, 72.0f); // from the header's 2835 pels per meter
    EXPECT_FLOAT_EQ(page.fYRes, 96.0f);
}

} // namespace
