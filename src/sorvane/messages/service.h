#pragma once
// The Messages connection: the enrolled database, the conversations the owner
// allowed one by one, the listing and history pages.
//
// Every read runs without the engine lock: a binding (the enrolled source,
// the caller and the pairing) is copied first, the sqlite3 queries run, and
// the binding is checked again before anything is handed out or saved, so a
// re-enrolment, a newly allowed conversation, a disconnect, a new pairing or
// a stale caller discards the read.
#include <string>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/engine/engine.h"
#include "sorvane/messages/records.h"

namespace sorvane {

extern const char* const kMessagesNotConnected;    // no database enrolled
extern const char* const kMessagesChangedDuringRead;

// What a Messages read started from.
struct MessageBindingSnapshot {
  MessageSource source;
  Callers callers;
  std::string pairing;  // fingerprint of the pairing record (null when absent)
};

// What the owner sees before allowing a conversation.
struct MessageChatReview {
  std::string guid;
  std::string name;
  std::string participants;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("guid", s.guid);
    v("name", s.name);
    v("participants", s.participants);
  }
};

class MessagesService {
 public:
  explicit MessagesService(Engine& engine);

  // The platform's default database, else ~/Library/Messages/chat.db.
  Result<std::string> DefaultDatabase() const;
  // A new source for `path` (empty: the default), probed with one query.
  Result<MessageSource> PrepareSource(const ContextPtr& ctx, const std::string& path) const;

  Status Enroll(const ContextPtr& ctx, const std::string& path);
  Status AllowChat(const ContextPtr& ctx, const std::string& guid);
  Status Forget(const Callers& callers);
  Result<MessagesStatus> ConnectionStatus(const ContextPtr& ctx, const Callers& callers);
  Result<MessageHistoryPage> Page(const ContextPtr& ctx, const Callers& callers, const std::string& chat,
                                  const std::string& search, int64_t before);
  Result<std::vector<NativeMessage>> History(const ContextPtr& ctx, const Callers& callers, const std::string& chat,
                                             const std::string& search, int64_t before);
  // The owner's review of one conversation of the enrolled database.
  Result<MessageChatReview> ReviewChat(const ContextPtr& ctx, const std::string& guid);

  Result<MessageBindingSnapshot> Binding(const Callers& callers);
  Status BindingCurrent(const MessageBindingSnapshot& b);
  // The listing of a source, outside the lock.
  Result<MessagesStatus> StatusForSource(const ContextPtr& ctx, const MessageSource& source) const;

 private:
  Result<MessageBindingSnapshot> Binding(const Engine::Locked& l, const Callers& callers) const;
  bool Current(const Engine::Locked& l, const MessageBindingSnapshot& b) const;

  Engine& engine_;
  const std::string sqlite3_;
  const std::string default_database_;
};

// The fingerprint of the pairing as a binding sees it.
std::string PairingFingerprint(const State& s);

}  // namespace sorvane
