// The form chosen for a content is the one that ends first on the link as measured: its
// requests, then the longer of its transfer and its decoding. A fast link takes the raw copy
// of a file whose LZMA copy would take longer to decode than the raw one to fetch; a slow one
// the fewest bytes; an unmeasured link the fewest bytes too. The forms chosen stay behind the
// first, to fall back to.
#include <gtest/gtest.h>

#include "engine/form_order.h"
#include "engine/forms.h"

namespace {

using engine::FormCost;
using engine::FormKind;

constexpr double MB = 1e6;

TEST(FormChooser, TakesTheFormThatEndsFirst) {
  const engine::DecodeRates rates{/*lzma*/ 90 * MB, /*chunks*/ 900 * MB, /*installed*/ 2000 * MB, 1};
  struct Row {
    const char* what;
    double linkRate;  // bytes a second; 0: not measured
    double roundTrip;
    std::uint64_t raw;
    std::uint64_t lzma;
    FormKind expected;
  } rows[] = {
      {"loopback, a large file: decoding is the longer", 1000 * MB, 0.0001, 146'000'000, 40'000'000, FormKind::Raw},
      {"loopback, a small file", 1000 * MB, 0.0001, 100'000, 30'000, FormKind::Raw},
      {"200 Mbit/s, a large file: the link is the longer", 25 * MB, 0.05, 146'000'000, 40'000'000, FormKind::Lzma},
      {"200 Mbit/s, a small file", 25 * MB, 0.05, 100'000, 30'000, FormKind::Lzma},
      {"faster than decoding, little saved", 120 * MB, 0.001, 10'000'000, 9'000'000, FormKind::Raw},
      {"50 MB/s, a copy a fifth the size: decoded before the raw copy came", 50 * MB, 0.001, 10'000'000, 2'000'000,
       FormKind::Lzma},
      {"300 MB/s, a copy a fifth the size: the raw copy comes before", 300 * MB, 0.001, 10'000'000, 2'000'000,
       FormKind::Raw},
      {"20 Mbit/s: the fewest bytes", 2.5 * MB, 0.15, 146'000'000, 140'000'000, FormKind::Lzma},
      {"not measured: the fewest bytes", 0, 0, 146'000'000, 40'000'000, FormKind::Lzma},
      {"an LZMA copy no smaller, a slow link: raw (no decoding)", 2.5 * MB, 0.15, 1000, 1000, FormKind::Raw},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const FormCost costs[] = {{FormKind::Lzma, r.lzma, 1, r.raw, 0}, {FormKind::Raw, r.raw, 1, 0, 0}};
    const auto choice = engine::chooseForm(costs, engine::LinkRate{r.linkRate, r.roundTrip}, rates);
    EXPECT_EQ(costs[choice.index].kind, r.expected);
    EXPECT_NE(choice.why.find(engine::traitsOf(r.expected).name), std::string::npos) << choice.why;
    EXPECT_NE(choice.why.find("; not "), std::string::npos) << choice.why;
  }
}

// Many decoders at once share the work of the files that decode: the same link then takes the
// LZMA copy of a file it took raw with one.
TEST(FormChooser, MoreDecodingThreadsFavourTheSmallerCopy) {
  const FormCost costs[] = {{FormKind::Raw, 10'000'000, 1, 0, 0}, {FormKind::Lzma, 2'000'000, 1, 10'000'000, 0}};
  engine::DecodeRates rates;
  rates.lzmaBytesPerSecond = 50 * MB;
  const engine::LinkRate link{100 * MB, 0.001};
  EXPECT_EQ(costs[engine::chooseForm(costs, link, rates).index].kind, FormKind::Raw);
  rates.threads = 8;
  EXPECT_EQ(costs[engine::chooseForm(costs, link, rates).index].kind, FormKind::Lzma);
}

TEST(FormOrder, TheChosenWholeCopyGoesFirstAndTheOthersStayBehind) {
  using engine::Form;
  const auto lzma = Form::of(Form::Kind::Lzma, "http://cdn/c.lzma", "s", 40'000'000, {});
  const auto raw = Form::of(Form::Kind::Raw, "http://cdn/c", "c", 146'000'000, {});
  auto kept = Form::of(Form::Kind::KeptLzma, "http://cdn/c.lzma", "s", 40'000'000, {});
  const brelin::net::LinkEstimate fast{1000 * MB, 0.0001};
  const brelin::net::LinkEstimate slow{2.5 * MB, 0.15};

  engine::ContentToFetch content{"c", 146'000'000, {lzma, raw}};
  EXPECT_NE(engine::orderByTime(content, fast, {}).find("the raw copy"), std::string::npos);
  ASSERT_EQ(content.forms.size(), 2u);
  EXPECT_EQ(content.forms[0].kind, Form::Kind::Raw);
  EXPECT_EQ(content.forms[1].kind, Form::Kind::Lzma);

  content = {"c", 146'000'000, {lzma, raw}};
  engine::orderByTime(content, slow, {});
  EXPECT_EQ(content.forms[0].kind, Form::Kind::Lzma);

  // A stream an earlier run kept needs no download: it keeps its place.
  content = {"c", 146'000'000, {kept, lzma, raw}};
  engine::orderByTime(content, fast, {});
  EXPECT_EQ(content.forms[0].kind, Form::Kind::KeptLzma);
  EXPECT_EQ(content.forms[1].kind, Form::Kind::Raw);
  EXPECT_EQ(content.forms[2].kind, Form::Kind::Lzma);

  // Most of an LZMA copy kept by an earlier run: the rest ends first even on a fast link.
  auto resumed = lzma;
  resumed.kept = 39'900'000;
  content = {"c", 2'000'000, {resumed, raw}};
  content.forms[1].size = 2'000'000;
  engine::orderByTime(content, brelin::net::LinkEstimate{25 * MB, 0.05}, {});
  EXPECT_EQ(content.forms[0].kind, Form::Kind::Lzma);

  // One form only: nothing to choose.
  content = {"c", 146'000'000, {raw}};
  EXPECT_TRUE(engine::orderByTime(content, fast, {}).empty());
}

}  // namespace
