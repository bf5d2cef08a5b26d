/*
 * Checks how model files are listed, named and chosen. The choosing tests pass made-up paths
 * through the pickers and compare only the final file name, so they need nothing on disk. The
 * listing test builds a real folder tree with links in a temporary directory.
 */
#include "stt/model_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zuvo::stt;

namespace {

// The order given is kept, and it stands in for the file system's listing order, which decides
// between equal candidates.
std::vector<fs::path> paths(std::initializer_list<const char*> names)
{
    std::vector<fs::path> out;
    for (const char* name : names)
        out.emplace_back(fs::path("/m/sub") / name);
    return out;
}

std::string picked(const std::optional<fs::path>& path) { return path ? path->filename().string() : "(none)"; }

} // namespace

TEST(PickModelFile, int8_preference_stem_prefix_and_exact_extension)
{
    struct Case {
        std::vector<fs::path> files;
        const char* stem;
        bool prefer_int8;
        const char* expected;
    };
    // The lone int8 decoder is picked although plain files are preferred, because the preference
    // only orders. "encoder-b" beats "encoder-a" by coming first in the list, not by its name. The
    // near misses differ in case, in ending or in how they begin.
    const Case cases[] = {
        {paths({"encoder-epoch-99-avg-1.onnx", "encoder-epoch-99-avg-1.int8.onnx"}), "encoder", true,
         "encoder-epoch-99-avg-1.int8.onnx"},
        {paths({"decoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx"}), "decoder", false,
         "decoder-epoch-99-avg-1.onnx"},
        {paths({"decoder-epoch-99-avg-1.int8.onnx"}), "decoder", false, "decoder-epoch-99-avg-1.int8.onnx"},
        {paths({"encoder-b.onnx", "encoder-a.onnx"}), "encoder", true, "encoder-b.onnx"},
        {paths({"Encoder.onnx", "encoder.onnx.part", "encoder.ONNX", "my-encoder.onnx"}), "encoder", true, "(none)"},
        {paths({"joiner.int8.onnx", "joiner-x.int8.onnx"}), "joiner", true, "joiner.int8.onnx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picked(pick_model_file(c.files, c.stem, c.prefer_int8)), c.expected) << c.stem;
}

TEST(PickWhisperFile, contains_stem_and_int8_leads_whatever_the_order)
{
    struct Case {
        std::vector<fs::path> files;
        const char* expected;
    };
    const Case cases[] = {
        {paths({"tiny.en-encoder.onnx", "tiny.en-encoder.int8.onnx"}), "tiny.en-encoder.int8.onnx"},
        {paths({"tiny.en-encoder.int8.onnx", "tiny.en-encoder.onnx"}), "tiny.en-encoder.int8.onnx"},
        {paths({"tiny.en-encoder.onnx"}), "tiny.en-encoder.onnx"},
        {paths({"a-encoder.int8.onnx", "b-encoder.int8.onnx"}), "a-encoder.int8.onnx"},
        {paths({"tiny-encoder.onnx.bak", "tiny-Encoder.onnx", "tiny-encoder.ONNX"}), "(none)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picked(pick_whisper_file(c.files, "encoder")), c.expected);
}

TEST(FindFileNamed, exact_name_or_suffix)
{
    auto files = paths({"my-tokens.txt", "tokens.txt.orig", "tokens.txt"});
    EXPECT_EQ(picked(find_file_named(files, "tokens.txt", false)), "tokens.txt");
    // With suffix matching the earlier "my-tokens.txt" wins, even though an exact match comes
    // later in the list.
    EXPECT_EQ(picked(find_file_named(files, "tokens.txt", true)), "my-tokens.txt");
    EXPECT_EQ(picked(find_file_named(paths({"tokens.txt.orig"}), "tokens.txt", true)), "(none)");
}

TEST(FileNameOf, invalid_utf8_is_the_empty_name)
{
    EXPECT_EQ(file_name_of("/a/b/encoder.onnx"), "encoder.onnx");
    // The literal is split because e is a hex digit and would otherwise be read as part of the
    // escape. The byte 0xFF cannot occur in UTF-8, so the whole name is dropped, while path_text
    // below replaces just that byte.
    EXPECT_EQ(file_name_of("/a/b/\xff" "encoder.onnx"), "");
    EXPECT_EQ(path_text("/a/\xff" "b"), "/a/\xEF\xBF\xBD" "b");
}

TEST(ListModelFiles, recursive_through_links_without_folders_or_loops)
{
    zuvo::test::TempDir dir("stt-files");
    fs::create_directories(dir.path / "model" / "nested" / "deeper");
    std::ofstream(dir.path / "model" / "top.onnx");
    std::ofstream(dir.path / "model" / "nested" / "deeper" / "tokens.txt");
    fs::create_directories(dir.path / "elsewhere");
    std::ofstream(dir.path / "elsewhere" / "linked.onnx");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "model" / "link");
    // This link leads back to the folder being listed, so following it without a check would not
    // end.
    fs::create_directory_symlink(dir.path / "model", dir.path / "model" / "nested" / "loop");

    std::vector<std::string> names;
    for (const auto& file : list_model_files(dir.path / "model"))
        names.push_back(file.lexically_relative(dir.path / "model").string());
    // The file system promises no order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"link/linked.onnx", "nested/deeper/tokens.txt", "top.onnx"}));
    EXPECT_TRUE(list_model_files(dir.path / "absent").empty());
}
