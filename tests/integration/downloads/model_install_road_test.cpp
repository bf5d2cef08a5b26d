// The crafted speech models packed into a .tar.bz2, served over HTTPS, installed with their digest,
// then loaded by the real recogniser from models/<id>.
#include "models/install_model.h"

#include <fstream>
#include <gtest/gtest.h>

#include "models/models_dir.h"
#include "stt/stream_recognizer.h"
#include "support/temp_dir.h"
#include "tests/fakes/download_server.h"
#include "tests/fakes/make_archive.h"

using namespace zuvo;
namespace fs = std::filesystem;

// Takes one model along the whole path: pack the files, serve the archive, install it by URL and
// digest, look its folder up by id, and load it. Loading is the real check, as it needs the
// unpacked files to be usable and where the recogniser expects them.
TEST(ModelInstallRoad, an_installed_archive_loads_in_the_real_recogniser)
{
    test::TempDir dir("install-road");
    std::vector<test::ArchiveEntry> entries;
    for (const auto& f : fs::directory_iterator(fs::path(ZUVO_BINARY_DIR) / "test-models/stream")) {
        std::ifstream in(f.path(), std::ios::binary);
        test::ArchiveEntry e;
        // Puts every file under one top folder whose name differs from the model id used below, so
        // the lookup by id cannot depend on the archive's own folder name.
        e.name = "sherpa-onnx-streaming-zipformer-en-20M-2023-02-17/" + f.path().filename().string();
        e.content.assign(std::istreambuf_iterator<char>(in), {});
        entries.push_back(std::move(e));
    }
    auto archive = dir / "stream.tar.bz2";
    test::make_archive(archive, test::ArchiveFormat::TarBz2, entries);
    test::DownloadServer server(R"({"/asr/stream.tar.bz2": {"file": ")" + archive.string() + R"("}})");

    models::InstallOptions options;
    // The downloader has to accept the test server's certificate, so it is given that server's CA
    // file.
    options.downloader.ca_file = server.ca_file().string();
    std::atomic<bool> cancel {false};
    auto models = dir / "models";
    const std::string id = "stt-stream-zipformer-en-20m";
    // The digest is computed from the archive just made, so it matches by construction; a mismatch
    // is not tried here.
    auto installed = models::install_model([](auto&, auto&) {}, id, models, server.url("/asr/stream.tar.bz2"),
                                           *download::sha256_file(archive), cancel, options);
    ASSERT_TRUE(installed.ok()) << installed.error_text();
    auto folder = models::installed_model_dir(models, id);
    ASSERT_TRUE(folder);
    auto recognizer = stt::load_stream_recognizer(*folder);
    EXPECT_TRUE(recognizer.ok()) << recognizer.error_text();
}
