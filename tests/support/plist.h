#pragma once
// A property list read with expat into plain values, so tests check the
// launch agent as launchd reads it: a document that expat refuses, or that
// has anything but the plist elements, fails here.
#include <expat.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sorvane::testing {

struct PlistValue {
  // "string", "true", "false", "integer", "array" or "dict".
  std::string type;
  std::string text;
  std::vector<PlistValue> items;
  std::map<std::string, PlistValue> dict;
  const PlistValue* Get(const std::string& key) const {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
  }
};

struct PlistParse {
  bool ok = false;
  std::string error;
  PlistValue root;
};

namespace plist_detail {

struct Node {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
};

struct Builder {
  Node doc;
  Node* at = &doc;
};

inline void Start(void* user, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(user);
  auto child = std::make_unique<Node>();
  child->name = name;
  child->parent = b->at;
  b->at->children.push_back(std::move(child));
  b->at = b->at->children.back().get();
}
inline void End(void* user, const XML_Char*) {
  auto* b = static_cast<Builder*>(user);
  b->at = b->at->parent;
}
inline void Text(void* user, const XML_Char* s, int len) { static_cast<Builder*>(user)->at->text.append(s, len); }

inline bool Convert(const Node& n, PlistValue& out, std::string& error) {
  out.type = n.name;
  if (n.name == "string" || n.name == "integer") {
    out.text = n.text;
    return n.children.empty() || (error = n.name + " holds elements", false);
  }
  if (n.name == "true" || n.name == "false") return n.children.empty() || (error = "boolean holds elements", false);
  if (n.name == "array") {
    for (const auto& c : n.children) {
      out.items.emplace_back();
      if (!Convert(*c, out.items.back(), error)) return false;
    }
    return true;
  }
  if (n.name == "dict") {
    if (n.children.size() % 2 != 0) return (error = "dict with a key and no value", false);
    for (size_t i = 0; i < n.children.size(); i += 2) {
      if (n.children[i]->name != "key") return (error = "dict member without key", false);
      const std::string& key = n.children[i]->text;
      if (out.dict.count(key)) return (error = "key " + key + " twice", false);
      if (!Convert(*n.children[i + 1], out.dict[key], error)) return false;
    }
    return true;
  }
  error = "element " + n.name + " is not of a plist";
  return false;
}

}  // namespace plist_detail

inline PlistParse ParsePlist(const std::string& xml) {
  PlistParse out;
  plist_detail::Builder b;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                       XML_ParserFree);
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), plist_detail::Start, plist_detail::End);
  XML_SetCharacterDataHandler(parser.get(), plist_detail::Text);
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
    out.error = XML_ErrorString(XML_GetErrorCode(parser.get()));
    return out;
  }
  if (b.doc.children.size() != 1 || b.doc.children[0]->name != "plist" || b.doc.children[0]->children.size() != 1) {
    out.error = "not one plist with one value";
    return out;
  }
  out.ok = plist_detail::Convert(*b.doc.children[0]->children[0], out.root, out.error);
  return out;
}

}  // namespace sorvane::testing
