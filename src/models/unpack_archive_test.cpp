// Unpacking real archives made with libarchive's and libzip's writers (hand-built bytes where they refuse).
#include "models/unpack_archive.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
using namespace zuvo::models;
using zuvo::test::ArchiveEntry;
using zuvo::test::ArchiveFormat;
using Type = ArchiveEntry::Type;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return read_file(p).value_or(""); }

std::string unsafe_text(const std::string& name) { return "The archive contains an unsafe path (" + name + "); it was not extracted."; }

// What an unpacking left: its error text, or the written files relative to the destination with
// their content ("a/x=hello"), then any folder that holds nothing ("dir/").
struct Unpacked {
    std::string error;
    std::vector<std::string> written;
    std::vector<std::string> on_disk;
};

// The two ways of decoding bzip2: the multi-core program, and libarchive's own when it cannot start.
const char* const k_decoder_paths[] = {k_bzip2_decoder, "/nonexistent/lbzip2"};

// The decoders to test with. Without the program its rows would quietly test the built-in decoder
// twice: a missing one fails them instead.
const auto& decoders()
{
    if (::access(k_bzip2_decoder, X_OK) != 0)
        ADD_FAILURE() << k_bzip2_decoder << " is missing: the lbzip2 rows cannot test it (scripts/install-deps.sh installs lbzip2)";
    return k_decoder_paths;
}

Unpacked unpack(const fs::path& archive, const fs::path& dest, const std::string& decoder = k_bzip2_decoder)
{
    Unpacked out;
    auto r = unpack_archive(archive, dest, decoder);
    if (!r.ok())
        out.error = r.error_text();
    else
        for (const auto& p : *r)
            out.written.push_back(fs::relative(p, dest).string() + "=" + read(p));
    if (fs::exists(dest))
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            auto rel = fs::relative(e.path(), dest).string();
            if (e.is_directory() && fs::is_empty(e.path()))
                out.on_disk.push_back(rel + "/");
            else if (e.is_regular_file())
                out.on_disk.push_back(rel + "=" + read(e.path()));
        }
    std::sort(out.on_disk.begin(), out.on_disk.end());
    return out;
}

struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string error;
    std::vector<std::string> on_disk;
};

ArchiveEntry file(std::string name, std::string content)
{
    ArchiveEntry e;
    e.name = std::move(name);
    e.content = std::move(content);
    return e;
}
ArchiveEntry of_type(std::string name, Type type, std::string link = "")
{
    auto e = file(std::move(name), "");
    e.type = type;
    e.link = std::move(link);
    return e;
}

// A GNU sparse file whose two blocks come in the wrong order: libarchive's data reader answers
// "retry" for it again and again.
std::string tar_with_sparse_blocks_out_of_order()
{
    auto h = zuvo::test::archive_detail::tar_header("a/file", 'S', 2);
    std::memcpy(h.data() + 257, "ustar  ", 8);
    std::snprintf(h.data() + 386, 12, "%011o", 100); // block 1: at 100, 1 byte
    std::snprintf(h.data() + 398, 12, "%011o", 1);
    std::snprintf(h.data() + 410, 12, "%011o", 0); // block 2: at 0, 1 byte
    std::snprintf(h.data() + 422, 12, "%011o", 1);
    std::snprintf(h.data() + 483, 12, "%011o", 101);
    zuvo::test::archive_detail::seal_tar_header(h);
    return h + zuvo::test::archive_detail::padded("xy") + std::string(1024, '\0');
}

// Two files, the second's header damaged after its checksum was taken: libarchive's header reader
// answers "retry" for it with an entry that holds nothing of it.
std::string tar_with_a_damaged_header()
{
    using zuvo::test::archive_detail::padded;
    using zuvo::test::archive_detail::tar_header;
    auto damaged = tar_header("a/two", '0', 1);
    damaged[0] = 'b';
    return tar_header("a/one", '0', 1) + padded("1") + damaged + padded("2") + std::string(1024, '\0');
}

} // namespace

TEST(UnpackArchive, tar_entries_and_their_outcomes)
{
    auto type7 = file("contig.bin", "seven");
    type7.raw_type = '7';
    auto pax = file("harmless.txt", "x");
    pax.pax_path = "../x";
    auto empty_name = file("", "x");
    empty_name.raw_type = '0';
    auto nul_type = file("nul-type.txt", "old style");
    nul_type.raw_type = '\0';
    const Case cases[] = {
        {"a ./ path is written below the destination", {file("./a/x", "hello")}, "", {"a/x=hello"}},
        {"../x", {file("ok", "1"), file("../x", "evil")}, unsafe_text("../x"), {"ok=1"}},
        {"/x", {file("/x", "evil")}, unsafe_text("/x"), {}},
        {"a/../x", {file("a/../x", "evil")}, unsafe_text("a/../x"), {}},
        {"an empty path", {empty_name}, unsafe_text(""), {}},
        {"a symbolic link", {of_type("lib/model.onnx", Type::Symlink, "/etc/passwd")}, unsafe_text("lib/model.onnx (link)"), {}},
        {"a hard link", {file("a", "1"), of_type("b", Type::Hardlink, "a")}, unsafe_text("b (link)"), {"a=1"}},
        {"a FIFO and a device are skipped",
         {of_type("pipe", Type::Fifo), of_type("null", Type::CharDevice), file("m/tokens.txt", "t")}, "", {"m/tokens.txt=t"}},
        {"a folder entry", {of_type("dir", Type::Dir)}, "", {"dir/"}},
        // libarchive reports type 7 as a regular file, so it is written as one.
        {"type 7 (contiguous)", {type7}, "", {"contig.bin=seven"}},
        {"a NUL type byte is a regular file", {nul_type}, "", {"nul-type.txt=old style"}},
        {"the pax path is the one checked", {pax}, unsafe_text("../x"), {}},
        {"a later entry replaces the earlier file", {file("f", "one"), file("f", "two")}, "", {"f=two"}},
    };
    const auto& each_decoder = decoders();
    for (const auto& c : cases)
        for (const std::string decoder : each_decoder) {
            zuvo::test::TempDir dir("unpack");
            auto archive = dir.path / "m.tar.bz2";
            zuvo::test::make_archive(archive, ArchiveFormat::TarBz2, c.entries);
            auto before = read(archive);
            auto got = unpack(archive, dir.path / "out", decoder);
            EXPECT_EQ(got.error, c.error) << c.what << " by " << decoder;
            EXPECT_EQ(got.on_disk, c.on_disk) << c.what << " by " << decoder;
            EXPECT_EQ(read(archive), before) << c.what << ": the archive is never changed";
        }
}

TEST(UnpackArchive, zip_entries_and_their_outcomes)
{
    auto cp437 = file("\x81" "ber.txt", "u");
    cp437.cp437_name = true;
    const Case cases[] = {
        {"../x", {file("../x", "evil")}, unsafe_text("../x"), {}},
        {"/x is written below the destination", {file("/x", "1")}, "", {"x=1"}},
        {"a/../x is written as x", {file("a/../x", "2")}, "", {"x=2"}},
        {"a drive is dropped", {file("C:/w/x", "3")}, "", {"w/x=3"}},
        {"a backslash", {file("a\\x", "evil")}, unsafe_text("a\\x"), {}},
        {"a Unix symbolic link", {of_type("lib/model.onnx", Type::Symlink, "/etc/passwd")}, unsafe_text("lib/model.onnx (link)"), {}},
        {"nothing left after the rule", {file("./", "")}, unsafe_text("./"), {}},
        {"a CP437 name", {cp437}, "", {"\xc3\xbc" "ber.txt=u"}},
        {"a failure after earlier entries keeps them", {file("a.txt", "a"), file("../b", "b")}, unsafe_text("../b"), {"a.txt=a"}},
    };
    for (const auto& c : cases) {
        zuvo::test::TempDir dir("unpack");
        auto archive = dir.path / "m.zip";
        zuvo::test::make_zip(archive, c.entries);
        auto got = unpack(archive, dir.path / "out");
        EXPECT_EQ(got.error, c.error) << c.what;
        EXPECT_EQ(got.on_disk, c.on_disk) << c.what;
    }

    zuvo::test::TempDir dir("unpack");
    zuvo::test::make_zip(dir.path / "d.zip", {of_type("dir/", Type::Dir), file("dir/f", "x")});
    auto got = unpack(dir.path / "d.zip", dir.path / "out");
    EXPECT_EQ(got.written, (std::vector<std::string> {"dir/f=x"})) << "a folder entry adds nothing to the list";
}

TEST(UnpackArchive, the_reader_is_chosen_by_the_name)
{
    zuvo::test::TempDir dir("unpack");
    auto tar = dir.path / "src.tar.bz2";
    zuvo::test::make_archive(tar, ArchiveFormat::TarBz2, {file("t", "tar")});
    auto zip = dir.path / "src.zip";
    zuvo::test::make_zip(zip, {file("z", "zip")});
    const std::tuple<const char*, fs::path, std::string, std::vector<std::string>> cases[] = {
        {"MODEL.TAR.BZ2", tar, "", {"t=tar"}},
        {"model.tbz2", tar, "", {"t=tar"}},
        {"Model.ZIP", zip, "", {"z=zip"}},
        {"model.tar.gz", tar, "Unsupported archive: model.tar.gz (only .tar.bz2 and .zip)", {}},
        {"\xff.zip", zip, "Unsupported archive:  (only .tar.bz2 and .zip)", {}},
        {"zip-as-tar.tar.bz2", zip, "Could not extract the archive: ", {}},
        {"tar-as-zip.zip", tar, "Could not extract the archive: ", {}},
    };
    for (const auto& [name, source, error, on_disk] : cases) {
        auto archive = dir.path / name;
        fs::copy_file(source, archive, fs::copy_options::overwrite_existing);
        auto got = unpack(archive, dir.path / "out" / std::to_string(std::hash<std::string> {}(name)));
        EXPECT_EQ(got.error.substr(0, error.size()), error) << name << ": " << got.error;
        EXPECT_EQ(got.error.empty(), error.empty()) << name;
        EXPECT_EQ(got.on_disk, on_disk) << name;
    }
    auto missing = unpack(dir.path / "missing.zip", dir.path / "out-missing");
    EXPECT_EQ(missing.error, "Could not extract the archive: cannot open " + (dir.path / "missing.zip").string() + ": No such file or directory (os error 2)");
}

TEST(UnpackArchive, damaged_or_odd_tar_streams)
{
    zuvo::test::TempDir dir("unpack");
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 3);
    auto good = dir.path / "good.tar.bz2";
    zuvo::test::make_archive(good, ArchiveFormat::TarBz2, {file("big", big)});
    auto bytes = read(good);
    auto flipped = bytes;
    flipped[bytes.size() / 2] ^= 0x55;
    auto plain = dir.path / "plain.tar.bz2";
    zuvo::test::make_archive(plain, ArchiveFormat::Tar, {file("a", "1")});
    // An uncompressed tar whose first bytes pass for a bzip2 header.
    auto disguised = dir.path / "disguised.tar.bz2";
    zuvo::test::make_archive(disguised, ArchiveFormat::Tar, {file("BZh9-named", "1")});
    zuvo::test::archive_detail::write_bytes(dir.path / "cut.tar.bz2", bytes.substr(0, bytes.size() / 2));
    zuvo::test::archive_detail::write_bytes(dir.path / "damaged.tar.bz2", flipped);
    zuvo::test::write_compressed(dir.path / "empty.tar.bz2", ArchiveFormat::TarBz2, std::string(10240, '\0'));
    zuvo::test::make_archive(dir.path / "zst.tar.bz2", ArchiveFormat::TarZst, {file("a", "1")});
    zuvo::test::write_compressed(dir.path / "sparse.tar.bz2", ArchiveFormat::TarBz2, tar_with_sparse_blocks_out_of_order());
    zuvo::test::write_compressed(dir.path / "header.tar.bz2", ArchiveFormat::TarBz2, tar_with_a_damaged_header());

    const std::string refused = "Could not extract the archive: the download is not a bzip2-compressed archive";
    const std::string failed = "Could not extract the archive: ";
    const std::tuple<const char*, std::string> cases[] = {
        {"plain.tar.bz2", refused},
        {"zst.tar.bz2", refused},
        {"disguised.tar.bz2", failed}, // the built-in decoder refuses it as not bzip2, the program as damaged
        {"cut.tar.bz2", failed},
        {"damaged.tar.bz2", failed},
        {"sparse.tar.bz2", failed + "Encountered out-of-order sparse blocks"},
        {"header.tar.bz2", failed + "Damaged tar archive"},
        {"empty.tar.bz2", ""},
    };
    for (const std::string decoder : decoders())
        for (const auto& [name, error] : cases) {
            auto dest = dir.path / ("out-" + std::to_string(std::hash<std::string> {}(decoder))) / name;
            auto before = read(dir.path / name);
            auto got = unpack(dir.path / name, dest, decoder);
            EXPECT_EQ(got.error.substr(0, error.size()), error) << name << " by " << decoder << ": " << got.error;
            EXPECT_EQ(got.error.empty(), error.empty()) << name << " by " << decoder;
            EXPECT_EQ(read(dir.path / name), before) << name;
            if (error == refused || error.empty()) {
                // An empty tar: success, nothing written, the destination there and empty.
                EXPECT_TRUE(got.written.empty()) << name;
                EXPECT_TRUE(fs::is_directory(dest) && fs::is_empty(dest)) << name << " by " << decoder;
            }
        }
}

TEST(UnpackArchive, many_bzip2_blocks_come_out_the_same_through_either_decoder)
{
    zuvo::test::TempDir dir("unpack");
    // Several 900 kB blocks, so that the program decodes them on several threads.
    std::string noise(5'000'000, '\0');
    std::uint32_t x = 1;
    for (auto& c : noise)
        c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    zuvo::test::make_archive(dir.path / "m.tar.bz2", ArchiveFormat::TarBz2, {file("a/noise", noise), file("b", "tail")});
    const std::vector<std::string> expected {"a/noise=" + noise, "b=tail"};
    for (const std::string decoder : decoders())
        EXPECT_EQ(unpack(dir.path / "m.tar.bz2", dir.path / decoder.substr(1), decoder).written, expected) << decoder;
    // Options lbzip2 would take from the environment are not passed on ("-t" would write nothing).
    test::ScopedEnv env("LBZIP2", "-t");
    EXPECT_EQ(unpack(dir.path / "m.tar.bz2", dir.path / "with-env").written, expected);
}

TEST(UnpackArchive, a_decoder_that_cannot_start_leaves_the_work_to_the_built_in_one)
{
    zuvo::test::TempDir dir("unpack");
    zuvo::test::make_archive(dir.path / "m.tar.bz2", ArchiveFormat::TarBz2, {file("a/x", "hello")});
    auto not_executable = dir.path / "lbzip2";
    zuvo::test::archive_detail::write_bytes(not_executable, "#!/bin/sh\nexit 2\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir.path / "folder");
    // Missing (ENOENT), not executable and a folder (EACCES), not a program at all (ENOEXEC).
    auto garbage = dir.path / "garbage";
    zuvo::test::archive_detail::write_bytes(garbage, std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
    fs::permissions(garbage, fs::perms::owner_all);
    for (const fs::path& decoder : {fs::path("/nonexistent/lbzip2"), not_executable, dir.path / "folder", garbage}) {
        auto got = unpack(dir.path / "m.tar.bz2", dir.path / ("out-" + decoder.filename().string()), decoder.string());
        EXPECT_EQ(got.error, "") << decoder;
        EXPECT_EQ(got.written, (std::vector<std::string> {"a/x=hello"})) << decoder;
    }
}

TEST(UnpackArchive, a_failing_decoder_fails_the_unpacking_with_its_own_words)
{
    zuvo::test::TempDir dir("unpack");
    zuvo::test::make_archive(dir.path / "m.tar.bz2", ArchiveFormat::TarBz2, {file("a", "1")});
    auto plain = dir.path / "plain.tar";
    zuvo::test::make_archive(plain, ArchiveFormat::Tar, {file("a", "1")});
    auto program = [&](const std::string& name, const std::string& body) {
        auto path = dir.path / name;
        zuvo::test::archive_detail::write_bytes(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // Dies at once; and one that writes a whole tar, then says it was damaged after all.
    const std::tuple<std::string, std::string> cases[] = {
        {program("dies", "echo 'lbzip2: stdin: compressed data error' >&2; exit 2"), "(exit status: 2): lbzip2: stdin: compressed data error"},
        {program("late", "cat '" + plain.string() + "'; echo 'bad stream CRC' >&2; exit 1"), "(exit status: 1): bad stream CRC"},
        {program("killed", "kill -9 $$"), "(signal: 9 (SIGKILL)): "},
    };
    for (const auto& [decoder, detail] : cases) {
        auto got = unpack(dir.path / "m.tar.bz2", dir.path / ("out-" + fs::path(decoder).filename().string()), decoder);
        EXPECT_EQ(got.error, "Could not extract the archive: " + decoder + " failed " + detail);
    }
}

TEST(UnpackArchive, a_tar_in_memory_unpacks_with_the_built_in_decoders)
{
    zuvo::test::TempDir dir("unpack");
    zuvo::test::make_archive(dir.path / "m.tar.bz2", ArchiveFormat::TarBz2, {file("a/x", "hello")});
    auto bytes = read(dir.path / "m.tar.bz2");
    fs::create_directories(dir.path / "out");
    auto got = unpack_tar({{}, bytes}, dir.path / "out", TarRules {});
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(read(dir.path / "out/a/x"), "hello");
    zuvo::test::make_archive(dir.path / "plain.tar", ArchiveFormat::Tar, {file("a/x", "plain")});
    auto plain = unpack_tar({{}, read(dir.path / "plain.tar")}, dir.path / "out", TarRules {});
    EXPECT_EQ(plain.error_text(), "the download is not a bzip2-compressed archive");
    EXPECT_EQ(read(dir.path / "out/a/x"), "hello");
}

TEST(UnpackArchive, zip_reader_failures)
{
    zuvo::test::TempDir dir("unpack");
    auto locked = file("secret.txt", "hidden");
    locked.password = "pw";
    zuvo::test::make_zip(dir.path / "enc.zip", {file("first", "1"), locked});
    auto enc = unpack(dir.path / "enc.zip", dir.path / "o1");
    EXPECT_EQ(enc.error.rfind("Could not extract the archive: ", 0), 0u) << enc.error;
    EXPECT_EQ(enc.on_disk, (std::vector<std::string> {"first=1"}));

    // A content byte changed in a stored entry: the CRC-32 no longer matches.
    zuvo::test::make_zip(dir.path / "crc.zip", {file("data.bin", "payload-payload")}, true);
    auto bytes = read(dir.path / "crc.zip");
    bytes[bytes.find("payload-payload")] = 'P';
    zuvo::test::archive_detail::write_bytes(dir.path / "crc.zip", bytes);
    EXPECT_EQ(unpack(dir.path / "crc.zip", dir.path / "o2").error, "Could not extract the archive: CRC error");

    // A deflated entry that holds more than its declared size (both headers say 500 of 1000).
    zuvo::test::make_zip(dir.path / "size.zip", {file("long.bin", std::string(1000, 'a'))});
    bytes = read(dir.path / "size.zip");
    auto set_u32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    set_u32(bytes.find("PK\x03\x04") + 22, 500);
    set_u32(bytes.find("PK\x01\x02") + 24, 500);
    zuvo::test::archive_detail::write_bytes(dir.path / "size.zip", bytes);
    EXPECT_EQ(unpack(dir.path / "size.zip", dir.path / "o3").error,
              "Could not extract the archive: long.bin: more data than its declared size (500 bytes)");

    // A NUL in a stored name reaches us from libzip as a blank.
    zuvo::test::make_zip(dir.path / "nul.zip", {file("aXb.txt", "n")});
    bytes = read(dir.path / "nul.zip");
    for (auto at = bytes.find("aXb.txt"); at != std::string::npos; at = bytes.find("aXb.txt", at + 1))
        bytes[at + 1] = '\0';
    zuvo::test::archive_detail::write_bytes(dir.path / "nul.zip", bytes);
    EXPECT_EQ(unpack(dir.path / "nul.zip", dir.path / "o4").on_disk, (std::vector<std::string> {"a b.txt=n"}));
}

TEST(UnpackArchive, metadata_is_not_applied_and_what_is_unpacked_is_private)
{
    zuvo::test::TempDir dir("unpack");
    auto exe = file("bin/tool", "#!/bin/sh\n");
    exe.mode = 04755;
    auto dir_entry = of_type("open", Type::Dir);
    dir_entry.mode = 0777;
    zuvo::test::make_archive(dir.path / "m.tar.bz2", ArchiveFormat::TarBz2, {dir_entry, exe});
    zuvo::test::make_zip(dir.path / "m.zip", {of_type("open/", Type::Dir), exe});
    mode_t old = ::umask(027);
    auto tar = unpack_archive(dir.path / "m.tar.bz2", dir.path / "t");
    auto zip = unpack_archive(dir.path / "m.zip", dir.path / "z");
    ::umask(old);
    ASSERT_TRUE(tar.ok() && zip.ok());
    for (const char* top : {"t", "z"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.path / top / "bin/tool").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << top;
        ASSERT_EQ(::stat((dir.path / top / "open").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << top;
        ASSERT_EQ(::stat((dir.path / top / "bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << top;
    }
}
