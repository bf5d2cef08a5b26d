// DownloadState: the model downloads in progress, model id to shared cancel flag.
#pragma once

#include "common/cancel_flags.h"

namespace zuvo::download {

struct DownloadState final : CancelFlags {};

} // namespace zuvo::download
