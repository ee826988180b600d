/*
 * Stores message attributes in one map per value type and hands them out through reference-counted
 * objects. A plug-in asks the host context for a message, gets it with one reference, fills the
 * attribute list that the message holds, and ends with release, which deletes the object at zero.
 * Because the maps are separate, one id can hold an integer and a string at once, and a getter
 * looks in its own type's map alone.
 */
#include "host_messages.h"

namespace plimb::testhost {

namespace {

// A query for the base FUnknown interface succeeds as well as one for the wanted interface.
bool isIid(const TUID iid, const TUID want) {
  return FUnknownPrivate::iidEqual(iid, want) || FUnknownPrivate::iidEqual(iid, FUnknown::iid);
}

}  // namespace

// The id is copied into the map's key, so the caller's text need not outlive the call. Setting an
// id again replaces its value.
tresult PLUGIN_API AttributeList::setInt(AttrID id, int64 value) {
  if (id == nullptr) return kInvalidArgument;
  ints_[id] = value;
  return kResultOk;
}

tresult PLUGIN_API AttributeList::getInt(AttrID id, int64& value) {
  // A null id counts as not found, because building a std::string key from a null pointer is
  // undefined. On a miss, value is left untouched.
  auto it = id != nullptr ? ints_.find(id) : ints_.end();
  if (it == ints_.end()) return kResultFalse;
  value = it->second;
  return kResultOk;
}

tresult PLUGIN_API AttributeList::setFloat(AttrID id, double value) {
  if (id == nullptr) return kInvalidArgument;
  floats_[id] = value;
  return kResultOk;
}

tresult PLUGIN_API AttributeList::getFloat(AttrID id, double& value) {
  auto it = id != nullptr ? floats_.find(id) : floats_.end();
  if (it == floats_.end()) return kResultFalse;
  value = it->second;
  return kResultOk;
}

tresult PLUGIN_API AttributeList::setString(AttrID id, const Vst::TChar* string) {
  if (id == nullptr) return kInvalidArgument;
  // Indexing creates the entry, so a null string is stored as an empty one and getString then
  // finds it.
  std::u16string& v = strings_[id];
  v.clear();
  for (const Vst::TChar* p = string; p != nullptr && *p != 0; ++p) v.push_back(static_cast<char16_t>(*p));
  return kResultOk;
}

tresult PLUGIN_API AttributeList::getString(AttrID id, Vst::TChar* string, uint32 sizeInBytes) {
  auto it = id != nullptr ? strings_.find(id) : strings_.end();
  if (it == strings_.end() || string == nullptr || sizeInBytes < sizeof(Vst::TChar)) return kResultFalse;
  // The size is in bytes and one unit is kept for the terminator: 8 bytes make 4 units, so at most
  // 3 characters are copied. A longer string is cut and still returns kResultOk.
  const size_t units = sizeInBytes / sizeof(Vst::TChar);
  const size_t n = it->second.size() < units - 1 ? it->second.size() : units - 1;
  for (size_t i = 0; i < n; ++i) string[i] = static_cast<Vst::TChar>(it->second[i]);
  string[n] = 0;
  return kResultOk;
}

tresult PLUGIN_API AttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
  if (id == nullptr || (sizeInBytes > 0 && data == nullptr)) return kInvalidArgument;
  // Built with an explicit length, so zero bytes inside the data survive and a zero-byte value is
  // still an entry that getBinary finds.
  binaries_[id] = std::string(static_cast<const char*>(data), sizeInBytes);
  return kResultOk;
}

tresult PLUGIN_API AttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
  auto it = id != nullptr ? binaries_.find(id) : binaries_.end();
  if (it == binaries_.end()) {
    sizeInBytes = 0;
    return kResultFalse;
  }
  // The pointer leads into the stored string. It holds until the same id is set again or the list
  // is deleted; adding other ids does not move it.
  data = it->second.data();
  sizeInBytes = static_cast<uint32>(it->second.size());
  return kResultOk;
}

tresult PLUGIN_API AttributeList::queryInterface(const TUID iid, void** obj) {
  if (isIid(iid, Vst::IAttributeList::iid)) {
    addRef();
    *obj = static_cast<Vst::IAttributeList*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 PLUGIN_API AttributeList::release() {
  if (--refs_ == 0) {
    delete this;
    // The count is a member and gone after the delete, so a literal 0 is returned.
    return 0;
  }
  return refs_;
}

Message::Message() : attributes_(new AttributeList) {}

// Drops the message's own reference; a list on which someone else called addRef lives on.
Message::~Message() { attributes_->release(); }

tresult PLUGIN_API Message::queryInterface(const TUID iid, void** obj) {
  if (isIid(iid, Vst::IMessage::iid)) {
    addRef();
    *obj = static_cast<Vst::IMessage*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

uint32 PLUGIN_API Message::release() {
  if (--refs_ == 0) {
    delete this;
    return 0;
  }
  return refs_;
}

tresult PLUGIN_API HostContext::getName(Vst::String128 name) {
  size_t i = 0;
  // The name is ASCII in every test; longer names are cut to the buffer.
  for (; i < name_.size() && i < 127; ++i) name[i] = static_cast<Vst::TChar>(static_cast<unsigned char>(name_[i]));
  // String128 holds 128 units, so the loop stops at 127 to leave room for this terminator.
  name[i] = 0;
  return kResultOk;
}

// Class and interface id must name the same type. The new object starts with one reference, which
// the caller must release.
tresult PLUGIN_API HostContext::createInstance(TUID cid, TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (FUnknownPrivate::iidEqual(cid, Vst::IMessage::iid) && FUnknownPrivate::iidEqual(iid, Vst::IMessage::iid)) {
    *obj = static_cast<Vst::IMessage*>(new Message);
    return kResultTrue;
  }
  if (FUnknownPrivate::iidEqual(cid, Vst::IAttributeList::iid) &&
      FUnknownPrivate::iidEqual(iid, Vst::IAttributeList::iid)) {
    *obj = static_cast<Vst::IAttributeList*>(new AttributeList);
    return kResultTrue;
  }
  *obj = nullptr;
  return kResultFalse;
}

std::unique_ptr<HostContext> makeHostContext(const std::string& name) {
  return std::make_unique<HostContext>(name);
}

}  // namespace plimb::testhost
