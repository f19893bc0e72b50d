#pragma once
// The notice of `serve`: one line on its standard output when something new
// waits for approval, and a desktop notification where the platform posts
// them and the owner left them on.
#include <chrono>
#include <ctime>
#include <iosfwd>
#include <string>
#include <thread>

#include "sorvane/core/context.h"
#include "sorvane/owner/records.h"

namespace sorvane {
class Service;
}

namespace sorvane::cli {

// "12:04:31 run 3f2a1c9e… requested in project web (codex): orlundy-sorvane
// approve 3f2a1c9e-…", escaped like reviews; `local` is the time of day.
std::string NoticeLine(const PendingItem& item, const std::tm& local);
// The notification's subtitle and text: what arrived, and its command.
std::string NoticeSubtitle(const PendingItem& item);
std::string NoticeText(const PendingItem& item);

// One look: prints a line for each item that started waiting since the
// last look (flushed at once) and posts their notifications.
void AnnounceNewlyWaiting(const ContextPtr& ctx, Service& service, std::ostream& out);

// Looks every `interval` until the context ends or the watcher goes.
class NoticeWatcher {
 public:
  NoticeWatcher(const ContextPtr& ctx, Service& service, std::ostream& out,
                std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
  ~NoticeWatcher();
  NoticeWatcher(const NoticeWatcher&) = delete;
  NoticeWatcher& operator=(const NoticeWatcher&) = delete;

 private:
  ContextPtr ctx_;
  std::thread thread_;
};

}  // namespace sorvane::cli
