#include "cli/notices.h"

#include <ctime>
#include <ostream>

#include "cli/cli.h"
#include "sorvane/platform/notification.h"
#include "sorvane/service.h"

namespace sorvane::cli {
namespace {

// How long one notification may take before osascript is ended.
constexpr auto kNotificationDeadline = std::chrono::seconds(10);

// A UUID is told apart by its first eight characters; names (a source's
// "apple-health-watch-folder") are shown whole.
std::string ShortID(const std::string& id) {
  if (id.size() < 32) return id;
  return id.substr(0, 8) + "\xe2\x80\xa6";
}

std::string Requested(const PendingItem& item) {
  std::string out = item.kind + " " + ShortID(item.id) + " requested";
  if (!item.headline.empty()) out += " " + item.headline;
  return out;
}

}  // namespace

std::string NoticeLine(const PendingItem& item, const std::tm& local) {
  char clock[16];
  strftime(clock, sizeof clock, "%H:%M:%S", &local);
  return EscapeLine(std::string(clock) + " " + Requested(item) + ": " + item.command);
}

std::string NoticeSubtitle(const PendingItem& item) { return EscapeLine(Requested(item)); }

std::string NoticeText(const PendingItem& item) { return EscapeLine(item.command); }

void AnnounceNewlyWaiting(const ContextPtr& ctx, Service& service, std::ostream& out) {
  auto items = service.owner.NewlyWaiting();
  if (items.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  for (const auto& item : items) out << NoticeLine(item, local) << "\n";
  out.flush();
  const Platform& platform = service.engine().platform();
  if (!platform.post_notifications || !service.owner.NotificationsOn()) return;
  for (const auto& item : items) {
    if (ctx->Done()) return;
    auto deadline = Context::WithTimeout(ctx, kNotificationDeadline);
    // A notification that fails changes nothing: the line is printed.
    PostNotification(deadline, platform.osascript, "Orlundy Sorvane", NoticeSubtitle(item), NoticeText(item));
  }
}

NoticeWatcher::NoticeWatcher(const ContextPtr& ctx, Service& service, std::ostream& out,
                             std::chrono::milliseconds interval)
    : ctx_(Context::WithCancel(ctx)) {
  // The first look only learns what waits already; it is taken before the
  // servers start, so every request they accept is announced.
  service.owner.NewlyWaiting();
  thread_ = std::thread([ctx = ctx_, &service, &out, interval] {
    while (ctx->Sleep(interval)) AnnounceNewlyWaiting(ctx, service, out);
  });
}

NoticeWatcher::~NoticeWatcher() {
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sorvane::cli
