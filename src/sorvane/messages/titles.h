#pragma once
// The "messages" local source's metadata: conversation titles of the
// Messages database, named by fingerprints rather than by their GUIDs.
#include <string>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/sources/records.h"

namespace sorvane::messages {

constexpr int kTitleRecordsMax = 100;

// The newest conversations (at most 100; `truncated` when there are more),
// each as {id: fingerprint of its GUID, title: its display name's first 120
// characters or "Conversation"}.
Result<NativeMetadataResult> ReadMessageTitles(const ContextPtr& ctx, const std::string& sqlite3,
                                               const std::string& database);

}  // namespace sorvane::messages
