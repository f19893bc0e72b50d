#pragma once
// Records of the Messages connection and its history pages. `MessageSource`
// is persisted in the state file; member order is the order of the JSON
// members there, in replies and in fingerprints: never reorder fields.
//
// Lists are plain vectors: every list here is written as [] when empty (or
// omitted, where marked), never as null.
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/core/json.h"

namespace sorvane {

// The enrolled Messages database.
struct MessageSource {
  std::string database;                    // absolute, symbolic links resolved
  std::vector<std::string> allowed_chats;  // GUIDs in the order allowed; at most 32
  std::string generation;                  // fresh per enrolment
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("database", s.database);
    v("allowed_chats", s.allowed_chats);
    v("generation", s.generation, json::omitempty);
  }
};

// One listed conversation.
struct MessageChat {
  int64_t id = 0;
  std::string guid;
  std::string name;          // at most 120 characters
  std::string participants;  // at most 300 characters
  int64_t count = 0;
  bool allowed = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("guid", s.guid);
    v("name", s.name);
    v("participants", s.participants);
    v("count", s.count);
    v("allowed", s.allowed);
  }
};

struct MessagesStatus {
  bool enabled = false;
  std::vector<std::string> allowed_chats;
  std::vector<MessageChat> chats;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("enabled", s.enabled);
    v("allowed_chats", s.allowed_chats);
    v("chats", s.chats);
  }
};

struct MessageAttachment {
  std::string name;  // last element of the stored path, or "Attachment"
  std::string mime;  // at most 120 characters
  int64_t bytes = 0;  // never negative
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("name", s.name);
    v("mime", s.mime);
    v("bytes", s.bytes);
  }
};

struct MessageReaction {
  std::string part;  // "message", "bp" or "p:" and a part number
  std::string emoji;
  int64_t count = 0;  // senders currently holding this reaction
  bool from_me = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("part", s.part);
    v("emoji", s.emoji);
    v("count", s.count);
    v("from_me", s.from_me);
  }
  bool operator==(const MessageReaction&) const = default;
};

struct NativeMessage {
  int64_t id = 0;
  std::string guid;
  std::string text;    // at most 16,384 characters; empty when retracted
  std::string sender;  // the handle's identifier, or empty
  int64_t from_me = 0;
  std::string sent_at;  // 2024-05-01T09:30:00Z, or empty without a date
  int64_t attachments = 0;
  int64_t rich_text_unavailable = 0;
  int64_t edited = 0;
  int64_t retracted = 0;
  std::vector<MessageAttachment> attachment_details;
  std::vector<MessageReaction> reactions;
  bool reactions_limited = false;
  // Not written: no other message of the conversation has this GUID, so
  // reactions naming the GUID can only mean this message.
  bool unique_target = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("guid", s.guid);
    v("text", s.text);
    v("sender", s.sender);
    v("from_me", s.from_me);
    v("sent_at", s.sent_at);
    v("attachments", s.attachments);
    v("rich_text_unavailable", s.rich_text_unavailable);
    v("edited", s.edited, json::omitempty);
    v("retracted", s.retracted, json::omitempty);
    v("attachment_details", s.attachment_details, json::omitempty);
    v("reactions", s.reactions, json::omitempty);
    v("reactions_limited", s.reactions_limited, json::omitempty);
  }
};

struct MessageHistoryPage {
  std::vector<NativeMessage> messages;  // newest first; at most 100
  int64_t next = 0;                     // last row examined; 0 when none
  bool has_more = false;
  int64_t scanned = 0;  // message rows examined (reaction rows excluded)
  bool search_limited = false;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("messages", s.messages);
    v("next", s.next);
    v("has_more", s.has_more);
    v("scanned", s.scanned);
    v("search_limited", s.search_limited);
  }
};

// Rows as sqlite3 prints them. Members the query adds beyond these are
// ignored and null leaves a member at zero.

struct MessageChatRow {
  int64_t id = 0;
  std::string guid;
  std::string name;
  std::string participants;
  int64_t count = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("guid", s.guid);
    v("name", s.name);
    v("participants", s.participants);
    v("count", s.count);
  }
};

struct MessageArchiveRow {
  int64_t id = 0;
  std::string guid;
  std::string text;
  std::string sender;
  int64_t from_me = 0;
  std::string sent_at;
  int64_t attachments = 0;
  int64_t edited = 0;
  int64_t retracted = 0;
  std::string body;  // the rich-text body as hexadecimal
  int64_t unique_target = 0;
  // The start of `message_summary_info` as hexadecimal, fetched only for an
  // edited row left without text and body (how unsending looks).
  std::string summary;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("id", s.id);
    v("guid", s.guid);
    v("text", s.text);
    v("sender", s.sender);
    v("from_me", s.from_me);
    v("sent_at", s.sent_at);
    v("attachments", s.attachments);
    v("edited", s.edited);
    v("retracted", s.retracted);
    v("body", s.body);
    v("unique_target", s.unique_target);
    v("summary", s.summary);
  }
};

struct MessageAttachmentRow {
  std::string file;
  std::string mime;
  int64_t bytes = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("file", s.file);
    v("mime", s.mime);
    v("bytes", s.bytes);
  }
};

// A reaction row names the message it matched by its place in the query's
// list of targets, never by the stored text (up to 1,024 bytes each).
struct MessageReactionRow {
  int64_t target = 0;  // index into the targets the query was built for
  std::string part;    // "message", "bp" or "p:" and 1 to 8 digits
  int64_t kind = 0;
  std::string emoji;   // the custom emoji's bytes as hexadecimal, else empty
  int64_t from_me = 0;
  int64_t sender = 0;  // the handle's row identifier
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("target", s.target);
    v("part", s.part);
    v("kind", s.kind);
    v("emoji", s.emoji);
    v("from_me", s.from_me);
    v("sender", s.sender);
  }
};

// One row of PRAGMA table_info; only the column name is used.
struct MessageColumnRow {
  std::string name;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("name", s.name);
  }
};

// A row holding one identifier (probes and look-ups).
struct MessageIDRow {
  int64_t id = 0;
  template <class S, class V>
  static void describe(S& s, V& v) {
    v("ROWID", s.id);
  }
};

}  // namespace sorvane
