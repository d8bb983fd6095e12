/*
 * Works out what each form of a content costs and moves the whole copy that chooseForm() finds
 * quickest ahead of the other whole copies.
 */
#include "engine/form_order.h"

#include <algorithm>
#include <vector>

namespace engine {

using Kind = Form::Kind;

namespace {

bool wholeCopy(const Form& form) { return form.kind == FormKind::Raw || form.kind == FormKind::Lzma; }

}  // namespace

FormCost costOf(const Form& form, std::uint64_t contentSize) {
  switch (form.kind) {
    // Already on the disk: no bytes and no requests, only decoding.
    case Kind::KeptLzma: return {FormKind::KeptLzma, 0, 0, contentSize, 0};
    case Kind::Chunks: {
      const chunks::DeltaPlan& plan = form.chunks->plan;
      return {FormKind::Chunks, plan.fetchBytes, static_cast<std::uint32_t>(plan.ranges.size()), contentSize,
              contentSize};
    }
    case Kind::Patch:
      // Bytes kept from before are not fetched again: size 100 with 40 kept costs 60. The min()
      // keeps the unsigned subtraction from wrapping when more is kept than the size.
      return {FormKind::Patch, form.size - std::min(form.kept, form.size), 1, contentSize, form.baseSize};
    case Kind::Lzma: return {FormKind::Lzma, form.size - std::min(form.kept, form.size), 1, contentSize, 0};
    case Kind::Raw: break;
  }
  return {FormKind::Raw, form.size - std::min(form.kept, form.size), 1, 0, 0};
}

std::string orderByTime(ContentToFetch& content, const brelin::net::LinkEstimate& link, const DecodeRates& rates) {
  auto& forms = content.forms;
  std::vector<std::size_t> whole;  // where the copies fetched whole are
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (wholeCopy(forms[i])) whole.push_back(i);
  }
  // With one whole copy or none there is nothing to choose, and the order stays.
  if (whole.size() < 2) return {};
  std::vector<FormCost> costs;
  for (const std::size_t i : whole) costs.push_back(costOf(forms[i], content.size));
  // choice.index counts within `costs`, which runs parallel to `whole`; whole[choice.index] leads
  // back to the place in `forms`.
  const FormChoice choice = chooseForm(costs, LinkRate{link.bytesPerSecond, link.firstByteSeconds}, rates);
  // The one chosen takes the place of the first whole copy; the others move one on.
  const auto to = forms.begin() + static_cast<std::ptrdiff_t>(whole[0]);
  const auto from = forms.begin() + static_cast<std::ptrdiff_t>(whole[choice.index]);
  // For patch, raw, LZMA with LZMA chosen, this gives patch, LZMA, raw.
  std::rotate(to, from, from + 1);
  return choice.why;
}

}  // namespace engine
