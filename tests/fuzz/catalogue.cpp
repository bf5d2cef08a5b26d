// The model catalogue's strict reader and validation, and the archive name of a download address.
#include "models/catalogue.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto catalogue = parse_catalogue(text);
    if (catalogue.ok()) {
        FUZZ_CHECK(validate_catalogue(*catalogue).ok());
        for (auto& model : catalogue->models) {
            FUZZ_CHECK(catalogue->find(model.id) != nullptr);
            if (model.url && model.is_speech())
                FUZZ_CHECK(archive_file_name(*model.url).has_value());
        }
    }
    if (auto name = archive_file_name(text)) {
        FUZZ_CHECK(!name->empty() && name->find('/') == std::string::npos);
        FUZZ_CHECK(name->find_first_of("?#") == std::string::npos);
    }
    return 0;
}
