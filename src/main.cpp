// The zuvo executable: the application, or with --summon-listener the summon listener.
#include "attachments/pdf.h"
#include "lib/run_app.h"

int main(int argc, char** argv)
{
    // The PDF text worker is this executable run by the attachment reader: nothing else starts.
    if (argc == 2 && argv[1] == zuvo::attachments::k_pdf_worker_argument)
        return zuvo::attachments::run_pdf_worker();
    zuvo::lib::run_app(argc, argv);
}
