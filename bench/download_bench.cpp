// Download and unpacking costs: one download, a resume, or one unpacking, with its time, peak memory and
// the bytes read from files. Run by bench/downloads.sh.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "download/downloader.h"
#include "models/unpack_archive.h"
#include "ollama/server_tree.h"

using namespace zuvo;

namespace {

long peak_rss_kib(int who = RUSAGE_SELF)
{
    rusage u {};
    getrusage(who, &u);
    return u.ru_maxrss;
}

// Bytes this process read through read(2) and friends so far.
long long read_bytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: download_bench download URL DEST CA | unpack ARCHIVE DEST | unpack-server ARCHIVE DEST\n");
        return 2;
    }
    std::string mode = argv[1];
    auto start = std::chrono::steady_clock::now();
    auto rss_before = peak_rss_kib();
    auto read_before = read_bytes();
    if (mode == "download") {
        download::DownloaderOptions o;
        o.ca_file = argv[4];
        auto d = download::new_downloader(o);
        std::atomic<bool> cancel {false};
        auto r = download::download_file(*d, argv[2], argv[3], std::nullopt, [](auto, auto) {}, cancel);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error_text().c_str());
            return 1;
        }
    } else if (mode == "unpack") {
        auto r = models::unpack_archive(argv[2], argv[3]);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error_text().c_str());
            return 1;
        }
    } else if (mode == "unpack-server") {
        std::filesystem::create_directories(argv[3]);
        auto r = ollama::unpack_server_archive(argv[2], argv[3]);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.error_text().c_str());
            return 1;
        }
    } else {
        return 2;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The largest child that ended: the bzip2 decoder process, when one ran.
    std::printf("seconds %.3f peak_rss_kib %ld start_rss_kib %ld file_read_bytes %lld decoder_peak_kib %ld\n", seconds, peak_rss_kib(),
                rss_before, read_bytes() - read_before, peak_rss_kib(RUSAGE_CHILDREN));
    return 0;
}
