// The module's exports, its factory and the class identities, seen from a
// host.
#include "bundle_host.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"

namespace plimb::bundletest {
namespace {

using GetFactoryProc = IPluginFactory* (*)();

std::string utf16ToAscii(const char16* s) {
  std::string out;
  for (; *s != 0; ++s) out.push_back(*s < 128 ? static_cast<char>(*s) : '?');
  return out;
}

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
  EXPECT_EQ(std::memcmp(plain.cid, info.cid, 16), 0);
  EXPECT_STREQ(plain.category, "Audio Module Class");
  EXPECT_STREQ(plain.name, "Plimb");
  PClassInfoW wide;
  ASSERT_EQ(module().classInfoUnicode(0, &wide), kResultOk);
  EXPECT_EQ(std::memcmp(wide.cid, info.cid, 16), 0);
  EXPECT_EQ(utf16ToAscii(wide.name), "Plimb");
  EXPECT_EQ(utf16ToAscii(wide.version), "0.1.0");
  EXPECT_STREQ(wide.subCategories, "Fx");

  int32 n = f->countClasses();
  EXPECT_EQ(f->getClassInfo(n, &plain), kInvalidArgument);
  EXPECT_EQ(f->getClassInfo(-1, &plain), kInvalidArgument);
  EXPECT_EQ(module().classInfo2(n, &info), kInvalidArgument);
}

TEST(Factory, ControllerClassWhenRegistered) {
  IPluginFactory* f = module().factory();
  if (f->countClasses() < 2) GTEST_SKIP() << "the controller class is not registered in this build";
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
  EXPECT_EQ(f->createInstance(unknown, Vst::IComponent::iid, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(f->createInstance(nullptr, Vst::IComponent::iid, &obj), kInvalidArgument);
  EXPECT_EQ(f->createInstance(cid, Vst::IComponent::iid, nullptr), kInvalidArgument);
}

TEST(Factory, OnlyTheEntryPointsAndCFunctionsAreExported) {
  for (const char* name : {"GetPluginFactory", "ModuleEntry", "ModuleExit", "bundleEntry",
                           "bundleExit", "tvpr_plimb_create", "tvpr_plimb_process",
                           "tvpr_plimb_abi_version", "tvr_str_release"}) {
    EXPECT_NE(module().symbol(name), nullptr) << name;
  }
  using AbiProc = double (*)();
  auto abi = reinterpret_cast<AbiProc>(module().symbol("tvpr_plimb_abi_version"));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), 2.0);
  // The module's own C++ code and its globals stay inside.
  for (const char* name : {"_ZN5norve14NorveProcessor14createInstanceEPv", "moduleHandle",
                           "_ZN9Steinberg14gPluginFactoryE"}) {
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
  again.reset();
  PFactoryInfo info;
  EXPECT_EQ(module().factory()->getFactoryInfo(&info), kResultOk);
}

}  // namespace
}  // namespace plimb::bundletest
