// The module's exports, its factory and the class identities, seen from a
// host.
#include <elf.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "bundle_host.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstunits.h"

namespace plimb::bundletest {
namespace {

using GetFactoryProc = IPluginFactory* (*)();

// Narrows a zero-terminated UTF-16 string so EXPECT_EQ can compare and print it. Each unit of 128
// or more becomes '?', so a surrogate pair gives two, and an unexpected non-ASCII character shows
// up as a mismatch instead of being dropped. The walk ends only at a zero unit, so the input must
// be terminated.
std::string utf16ToAscii(const char16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(*s < 128 ? static_cast<char>(*s) : '?');
  return out;
}

// Reads the count through addRef's return value. If the first get() leaves the count at n, the
// probe returns n+1 and its release restores n; the second get() makes it n+1, so the second probe
// returns n+2, which is before + 1.
TEST(Factory, SameFactoryOnEveryCallWithOneMoreReference) {
  auto get = reinterpret_cast<GetFactoryProc>(module().symbol("GetPluginFactory"));
  ASSERT_NE(get, nullptr);
  IPluginFactory* first = get();
  ASSERT_EQ(first, module().factory());
  uint32 before = first->addRef();
  first->release();
  IPluginFactory* second = get();
  EXPECT_EQ(second, first);
  uint32 after = second->addRef();
  second->release();
  EXPECT_EQ(after, before + 1);
  // These two releases pay back the two get() calls. The factory is shared with the other tests
  // through module(), so its count must end where it began.
  second->release();
  first->release();
}

TEST(Factory, FactoryInfo) {
  PFactoryInfo info;
  ASSERT_EQ(module().factory()->getFactoryInfo(&info), kResultOk);
  EXPECT_STREQ(info.vendor, "Norve");
  EXPECT_EQ(info.flags, 16);
  EXPECT_EQ(module().factory()->getFactoryInfo(nullptr), kInvalidArgument);
}

TEST(Factory, ProcessorIsClassZeroWithEveryField) {
  IPluginFactory* f = module().factory();
  // An ASSERT, because everything below reads class 0 and would compare unfilled records if there
  // were none.
  ASSERT_GE(f->countClasses(), 1);

  PClassInfo2 info;
  ASSERT_EQ(module().classInfo2(0, &info), kResultOk);
  EXPECT_TRUE(sameCid(info.cid, kProcessorCidBytes));
  EXPECT_EQ(info.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Plimb");
  EXPECT_EQ(info.classFlags, 1u);
  EXPECT_STREQ(info.subCategories, "Fx");
  EXPECT_STREQ(info.vendor, "");
  EXPECT_STREQ(info.version, "0.1.0");
  EXPECT_STREQ(info.sdkVersion, "VST 3.8.1");

  // The plain and the UTF-16 records say the same.
  PClassInfo plain;
  ASSERT_EQ(f->getClassInfo(0, &plain), kResultOk);
  // Class ids are 16 raw bytes that may contain zeros, so they are compared by length and not as
  // strings.
  EXPECT_EQ(std::memcmp(plain.cid, info.cid, 16), 0);
  EXPECT_STREQ(plain.category, "Audio Module Class");
  EXPECT_STREQ(plain.name, "Plimb");
  PClassInfoW wide;
  ASSERT_EQ(module().classInfoUnicode(0, &wide), kResultOk);
  EXPECT_EQ(std::memcmp(wide.cid, info.cid, 16), 0);
  EXPECT_EQ(utf16ToAscii(wide.name), "Plimb");
  EXPECT_EQ(utf16ToAscii(wide.version), "0.1.0");
  EXPECT_STREQ(wide.subCategories, "Fx");

  // Valid indices run from 0 to n-1. With two classes n is 2, the first index past the end, and -1
  // tests the lower bound of the signed index.
  int32 n = f->countClasses();
  EXPECT_EQ(f->getClassInfo(n, &plain), kInvalidArgument);
  EXPECT_EQ(f->getClassInfo(-1, &plain), kInvalidArgument);
  EXPECT_EQ(module().classInfo2(n, &info), kInvalidArgument);
}

TEST(Factory, ControllerIsClassOneWithEveryField) {
  IPluginFactory* f = module().factory();
  // Exactly two, where the processor's test asks for at least one: adding a class to the factory
  // means changing this count.
  ASSERT_EQ(f->countClasses(), 2);
  PClassInfo2 info;
  ASSERT_EQ(module().classInfo2(1, &info), kResultOk);
  EXPECT_TRUE(sameCid(info.cid, kControllerCidBytes));
  EXPECT_EQ(info.cardinality, 0x7FFFFFFF);
  EXPECT_STREQ(info.category, "Component Controller Class");
  EXPECT_STREQ(info.name, "Plimb Controller");
  EXPECT_EQ(info.classFlags, 0u);
  EXPECT_STREQ(info.subCategories, "");
  EXPECT_STREQ(info.version, "0.1.0");
  EXPECT_STREQ(info.sdkVersion, "VST 3.8.1");
}

// Asks for a new controller once per interface, then for one interface it must refuse.
TEST(Factory, ControllerInstancesAnswerTheControllerInterfaces) {
  IPluginFactory* f = module().factory();
  TUID cid;
  std::memcpy(cid, kControllerCidBytes, 16);
  const FUID iids[] = {FUID::fromTUID(Vst::IEditController::iid), FUID::fromTUID(Vst::IEditController2::iid),
                       FUID::fromTUID(Vst::IUnitInfo::iid),       FUID::fromTUID(Vst::IMidiMapping::iid),
                       FUID::fromTUID(Vst::IConnectionPoint::iid), FUID::fromTUID(IPluginBase::iid),
                       FUnknown::iid};
  for (const FUID& iid : iids) {
    void* obj = nullptr;
    EXPECT_EQ(f->createInstance(cid, iid.toTUID(), &obj), kResultOk);
    // Ends the test before the release below could go through a null pointer. That release gives
    // back the reference createInstance handed out; the cast holds because each of these
    // interfaces derives singly from FUnknown.
    ASSERT_NE(obj, nullptr);
    static_cast<FUnknown*>(obj)->release();
  }
  // Starts non-null so that the null check below proves the factory cleared the pointer on
  // refusal, not merely left it alone.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->createInstance(cid, Vst::IComponent::iid, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
}

// A host learns from the processor which controller class to create, so the id reported here must
// be the one the factory lists as class 1. The two ids must also differ, since createInstance
// picks the class by id alone.
TEST(Factory, ProcessorReportsTheControllerId) {
  auto p = makeProcessor(0.0);
  ASSERT_TRUE(p);
  TUID cid{};
  ASSERT_EQ(p->controllerClassId(cid), kResultOk);
  EXPECT_TRUE(sameCid(cid, kControllerCidBytes));
  EXPECT_NE(std::memcmp(kControllerCidBytes, kProcessorCidBytes, 16), 0);
}

TEST(Factory, CreateInstanceAnswersEveryInterfaceAndRefusesTheRest) {
  IPluginFactory* f = module().factory();
  TUID cid;
  std::memcpy(cid, kProcessorCidBytes, 16);
  const FUID iids[] = {FUID::fromTUID(Vst::IComponent::iid), FUID::fromTUID(Vst::IAudioProcessor::iid),
                       FUID::fromTUID(IPluginBase::iid), FUID::fromTUID(Vst::IConnectionPoint::iid),
                       FUID::fromTUID(Vst::IProcessContextRequirements::iid), FUnknown::iid};
  for (const FUID& iid : iids) {
    void* obj = nullptr;
    EXPECT_EQ(f->createInstance(cid, iid.toTUID(), &obj), kResultOk);
    ASSERT_NE(obj, nullptr);
    static_cast<FUnknown*>(obj)->release();
  }

  // An interface the processor does not have, an unknown class, null
  // arguments: refused, and nothing handed out.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->createInstance(cid, Vst::IEditController::iid, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  TUID unknown{};
  obj = reinterpret_cast<void*>(1);
  // An unknown class gets the same code as a missing interface, kNoInterface; only null arguments
  // get kInvalidArgument.
  EXPECT_EQ(f->createInstance(unknown, Vst::IComponent::iid, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(f->createInstance(nullptr, Vst::IComponent::iid, &obj), kInvalidArgument);
  EXPECT_EQ(f->createInstance(cid, Vst::IComponent::iid, nullptr), kInvalidArgument);
}

// Looks names up in the loaded library as a host would, so a function found here by its plain name
// must have C linkage.
TEST(Factory, OnlyTheEntryPointsAndCFunctionsAreExported) {
  for (const char* name : {"GetPluginFactory", "ModuleEntry", "ModuleExit", "bundleEntry",
                           "bundleExit", "tvpr_plimb_create", "tvpr_plimb_process",
                           "tvpr_plimb_abi_version", "tvr_str_release"}) {
    EXPECT_NE(module().symbol(name), nullptr) << name;
  }
  using AbiProc = double (*)();
  // The lookup yields an untyped address, so AbiProc must match the exported function's real
  // signature: no arguments, a double returned. 2.0 is exact in a double, so plain equality will
  // do.
  auto abi = reinterpret_cast<AbiProc>(module().symbol("tvpr_plimb_abi_version"));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), 2.0);
  // The module's own C++ code and its globals stay inside.
  for (const char* name : {"_ZN5norve14NorveProcessor14createInstanceEPv", "moduleHandle",
                           "_ZN9Steinberg14gPluginFactoryE"}) {
    // The names must be spelled as the linker sees them, mangled for C++ symbols.
    EXPECT_EQ(module().symbol(name), nullptr) << name;
  }
}

TEST(Factory, ReloadedModuleBuildsAFreshWorkingFactory) {
  // A second load of the same bundle shares the library and its factory; the
  // factory outlives neither load's last reference.
  std::string error;
  auto again = Module::load(testhost::defaultBundlePath(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->factory(), module().factory());
  // Dropped before the query below: had this unload torn down the shared factory, the call through
  // the first load's pointer could not succeed.
  again.reset();
  PFactoryInfo info;
  EXPECT_EQ(module().factory()->getFactoryInfo(&info), kResultOk);
}

// The bundle's layout: the library where Linux hosts look for it, a
// Resources folder, and the editor page copied in when the tree has one.
TEST(Bundle, LayoutOnDisk) {
  namespace fs = std::filesystem;
  fs::path bundle = testhost::defaultBundlePath();
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "x86_64-linux" / "Plimb.so"));
  EXPECT_TRUE(fs::is_directory(bundle / "Contents" / "Resources"));
  fs::path ui = fs::path(PLIMB_SOURCE_DIR) / "ui";
  // The expectation is taken from the source tree: the bundle must have a ui folder exactly when
  // the tree's ui holds at least one regular file at some depth. Empty subfolders alone leave this
  // false, and then a ui folder in the bundle fails the test.
  bool uiHasFiles = false;
  // The recursive iterator throws on a path that does not exist, so a tree without ui must skip
  // the loop.
  if (fs::is_directory(ui)) {
    for (const auto& e : fs::recursive_directory_iterator(ui)) uiHasFiles = uiHasFiles || e.is_regular_file();
  }
  EXPECT_EQ(fs::is_directory(bundle / "Contents" / "Resources" / "ui"), uiHasFiles);
}

// Once loaded the library stays resident: its dynamic section carries the
// no-delete flag.
TEST(Bundle, LibraryIsMarkedNoDelete) {
  // Parses the library's file on disk, so the offsets used below are file offsets, not load
  // addresses.
  std::ifstream f(module().libraryPath(), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The size is checked before the header is copied out. Copying into structs also avoids reading
  // them at unaligned addresses in the buffer.
  ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  ASSERT_EQ(std::memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  bool noDelete = false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    // The stride comes from the header's e_phentsize. With e_phoff 64 and e_phentsize 56, entry 2
    // starts at 64 + 2 * 56 = 176.
    size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
    ASSERT_LE(at + sizeof ph, bytes.size());
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type != PT_DYNAMIC) continue;
    // Steps through whole 16-byte entries only: a p_filesz of 40 gives entries at 0 and 16, while
    // one at 32 would end at 48 and is left out.
    for (size_t d = ph.p_offset; d + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz; d += sizeof(Elf64_Dyn)) {
      Elf64_Dyn dyn;
      std::memcpy(&dyn, bytes.data() + d, sizeof dyn);
      // DT_FLAGS_1 holds a set of bits, so the flag is masked out and others may be set beside it.
      if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_NODELETE) != 0) noDelete = true;
    }
  }
  EXPECT_TRUE(noDelete);
}

}  // namespace
}  // namespace plimb::bundletest
