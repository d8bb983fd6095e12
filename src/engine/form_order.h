// A content's forms put in the order the link makes best: of the copies fetched whole (raw,
// LZMA), the one that ends first on the link as measured takes the place of the first of
// them, the others stay behind it to fall back to. The forms made with what is installed or
// kept (a patch, a chunked rebuild, a kept stream) keep the places their bytes gave them.
// Values; any thread.
#pragma once

#include <string>

#include "engine/forms.h"
#include "engine/transfer_engine.h"
#include "net/link_meter.h"

namespace engine {

// What making the content's file in `form` costs.
FormCost costOf(const Form& form, std::uint64_t contentSize);

// Reorders `content.forms`; returns why the first whole copy was chosen (empty when there
// was no choice to make).
std::string orderByTime(ContentToFetch& content, const brelin::net::LinkEstimate& link, const DecodeRates& rates);

}  // namespace engine
