// A stand-in for the zuvo executable in tests: the PDF worker argument, or "read-file <path>"
// printing the outcome as JSON (for runs as another user).
#include <cstdio>
#include <cstring>

#include "attachments/attachment.h"
#include "attachments/commands.h"
#include "attachments/pdf.h"

int main(int argc, char** argv)
{
    using namespace zuvo::attachments;
    if (argc == 2 && argv[1] == k_pdf_worker_argument)
        return run_pdf_worker();
    if (argc == 3 && std::strcmp(argv[1], "read-file") == 0) {
        auto read = read_attachment_file(argv[2]);
        auto json = read.ok() ? attachment_json(*read) : attachment_error_json(read.error());
        std::printf("%s\n", zuvo::dump(json).c_str());
        return 0;
    }
    return 64;
}
