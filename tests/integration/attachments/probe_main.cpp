// A stand-in for the zuvo executable in tests: the PDF worker argument.
#include <cstdio>
#include <cstring>

#include "attachments/attachment.h"
#include "attachments/pdf.h"

int main(int argc, char** argv)
{
    using namespace zuvo::attachments;
    if (argc == 2 && argv[1] == k_pdf_worker_argument)
        return run_pdf_worker();
    return 64;
}
