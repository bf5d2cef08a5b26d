// A test tool: the PDF worker argument as zuvo has it, "read-file <path>" printing the outcome as
// JSON (for runs as another user), and "write-pdf <path> <line>..." writing a cairo PDF.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "attachments/attachment.h"
#include "attachments/commands.h"
#include "attachments/pdf.h"
#include "pdf_fixtures.h"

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
    if (argc >= 3 && std::strcmp(argv[1], "write-pdf") == 0) {
        testing::PdfPage page;
        for (int i = 3; i < argc; ++i)
            page.lines.push_back(argv[i]);
        std::ofstream(argv[2], std::ios::binary) << testing::cairo_pdf({page});
        return 0;
    }
    return 64;
}
