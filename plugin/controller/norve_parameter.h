// One of the plug-in's parameters as the host sees it: a VST 3 parameter
// object built from its row of the parameter table, whose conversions and
// texts are the table's own.
#pragma once

#include "param_table.h"
#include "public.sdk/source/vst/vstparameters.h"

namespace norve {

class NorveParameter : public Steinberg::Vst::Parameter {
 public:
  // Title, short title and units from the row, its id, a step count by the
  // row's kind, the row's default, automatable, in the root unit; the
  // current value starts at the default.
  explicit NorveParameter(const norve_param_desc& row);
  ~NorveParameter() override;

  // The row's display text of a normalised value ("0.5", "on", a label).
  void toString(Steinberg::Vst::ParamValue valueNormalized,
                Steinberg::Vst::String128 string) const override;
  // Reads a display text (keyword, label or number); false, leaving the
  // value untouched, when nothing could be read or the number is not finite.
  bool fromString(const Steinberg::Vst::TChar* string,
                  Steinberg::Vst::ParamValue& valueNormalized) const override;
  Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue valueNormalized) const override;
  Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plainValue) const override;

  const norve_param_desc& row() const { return *row_; }

  OBJ_METHODS(NorveParameter, Parameter)

 private:
  const norve_param_desc* row_;  // constant table storage, not owned
};

}  // namespace norve
