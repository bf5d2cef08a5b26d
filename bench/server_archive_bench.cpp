// Unpacks a model-server release archive (.tar.zst) with the installer's unpacker; prints the time and peak RSS.
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

#include "ollama/server_tree.h"

// Times a single unpack_server_archive call and prints it with the peak memory of the process. A
// failed unpacking prints its error and returns 1, without figures.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: server_archive_bench ARCHIVE.tar.zst EMPTY_FOLDER\n");
        return 2;
    }
    rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto done = zuvo::ollama::unpack_server_archive(argv[1], argv[2]);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    if (!done.ok()) {
        std::fprintf(stderr, "%s\n", done.error_text().c_str());
        return 1;
    }
    // ru_maxrss is in KiB on Linux and covers the whole life of the process, start-up included.
    std::printf("seconds %.3f peak_rss_kib %ld\n", seconds, after.ru_maxrss);
    return 0;
}
