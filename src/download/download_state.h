// DownloadState: the model downloads in progress, model id to shared cancel flag.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zuvo::download {

struct DownloadState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
};

} // namespace zuvo::download
