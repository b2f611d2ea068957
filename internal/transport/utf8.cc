#include "internal/transport/utf8.h"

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

std::string Join(const std::string& prefix, const gpb::FieldDescriptor* f) {
  return prefix.empty() ? f->name() : prefix + "." + f->name();
}

std::string Index(const std::string& path, int i) {
  return path + "[" + std::to_string(i) + "]";
}

// ListFields yields exactly the fields that are present: set singular fields, non-empty
// repeated ones and the case of each oneof.
std::optional<std::string> Find(const gpb::Message& m, const std::string& prefix) {
  const gpb::Reflection* r = m.GetReflection();
  std::vector<const gpb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string scratch;
  for (const gpb::FieldDescriptor* f : fields) {
    const std::string path = Join(prefix, f);
    if (IsString(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!IsValidUtf8(r->GetRepeatedStringReference(m, f, i, &scratch))) {
            return Index(path, i);
          }
        }
      } else if (!IsValidUtf8(r->GetStringReference(m, f, &scratch))) {
        return path;
      }
    } else if (IsMessage(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (auto bad = Find(r->GetRepeatedMessage(m, f, i), Index(path, i))) return bad;
        }
      } else if (auto bad = Find(r->GetMessage(m, f), path)) {
        return bad;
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

std::optional<std::string> FindInvalidUtf8(const gpb::Message& msg) { return Find(msg, ""); }

size_t MakeValidUtf8(gpb::Message& msg) { return Repair(msg); }

}  // namespace tarno::transport
