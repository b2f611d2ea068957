#include "internal/transport/utf8.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/base/utf8.h"

namespace tarno::transport {
namespace {

namespace gpb = google::protobuf;
using base::IsValidUtf8;
using base::ToValidUtf8;

bool IsString(const gpb::FieldDescriptor* f) {
  return f->type() == gpb::FieldDescriptor::TYPE_STRING;
}

bool IsMessage(const gpb::FieldDescriptor* f) {
  return f->cpp_type() == gpb::FieldDescriptor::CPPTYPE_MESSAGE;
}

// Where Find is in the message: the fields (and elements) it went down through. The text of
// the path is made only for a field that fails.
struct Step {
  const gpb::FieldDescriptor* field;
  int index;  // of a repeated field's element; -1 for a singular field
};

std::string PathOf(const std::vector<Step>& at) {
  std::string path;
  for (const Step& s : at) {
    if (!path.empty()) path += '.';
    path += s.field->name();
    if (s.index >= 0) {
      path += '[';
      path += std::to_string(s.index);
      path += ']';
    }
  }
  return path;
}

// ListFields yields exactly the fields that are present: set singular fields, non-empty
// repeated ones and the case of each oneof.
std::optional<std::string> Find(const gpb::Message& m, std::vector<Step>& at) {
  const gpb::Reflection* r = m.GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string scratch;
  for (const gpb::FieldDescriptor* f : fields) {
    if (!IsString(f) && !IsMessage(f)) continue;  // nothing to check, however many there are
    const int count = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < count; ++i) {
      const int index = f->is_repeated() ? i : -1;
      if (IsString(f)) {
        const std::string& v = f->is_repeated() ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                                : r->GetStringReference(m, f, &scratch);
        if (!IsValidUtf8(v)) {
          at.push_back({f, index});
          return PathOf(at);
        }
      } else {
        at.push_back({f, index});
        const gpb::Message& sub =
            f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
        if (auto bad = Find(sub, at)) return bad;
        at.pop_back();
      }
    }
  }
  return std::nullopt;
}

size_t Repair(gpb::Message& m) {
  const gpb::Reflection* r = m.GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  size_t changed = 0;
  std::string scratch;
  for (const gpb::FieldDescriptor* f : fields) {
    if (IsString(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          const std::string& v = r->GetRepeatedStringReference(m, f, i, &scratch);
          if (!IsValidUtf8(v)) {
            r->SetRepeatedString(&m, f, i, ToValidUtf8(v));
            ++changed;
          }
        }
      } else {
        const std::string& v = r->GetStringReference(m, f, &scratch);
        if (!IsValidUtf8(v)) {
          r->SetString(&m, f, ToValidUtf8(v));
          ++changed;
        }
      }
    } else if (IsMessage(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          changed += Repair(*r->MutableRepeatedMessage(&m, f, i));
        }
      } else {
        changed += Repair(*r->MutableMessage(&m, f));
      }
    }
  }
  return changed;
}

}  // namespace

std::optional<std::string> FindInvalidUtf8(const gpb::Message& msg) {
  std::vector<Step> at;
  return Find(msg, at);
}

size_t MakeValidUtf8(gpb::Message& msg) { return Repair(msg); }

}  // namespace tarno::transport
