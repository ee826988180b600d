#include "bank_loader.h"

namespace norve {

RuntimeBankLoad loadRuntimeBank(const std::string& folder, unsigned long /*arenaFrames*/,
                                const std::string& /*instrument*/) {
  // Manifest reading, digests and WAV decoding are not part of this build
  // yet: every folder answers as a bank whose manifest cannot be read.
  RuntimeBankLoad load;
  std::string manifest = folder.empty() ? std::string("bank.json")
                                        : folder + (folder.back() == '/' ? "" : "/") + "bank.json";
  load.message = "cannot read " + manifest;
  return load;
}

}  // namespace norve
