/*
 * Exercises the settings of one dialog, its wake words and hotwords, and the list type that holds
 * them, purely through their public calls. Words and Names turn plain strings into a hotword list
 * and back, so that copies and list operations can be compared as string vectors. A refused input
 * is mostly checked twice: by the value left behind and by the line it logs. Tests that look for
 * such lines create their LogCapture before the objects they exercise. Within a test the objects
 * are reused, so many expectations depend on what earlier steps stored.
 */
#include "engine/dialog_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using orv::DialogConfig;
using orv::Hotword;
using orv::List;
using orv::Wuw;
using orv::test::LogCapture;

// The result of SetName is ignored, and SetName refuses an empty string, so an empty word would
// still add an element to the list. The hotword is a local of the loop body: the list has to hold
// its own copy.
List<Hotword> Words(const std::vector<std::string>& words) {
  List<Hotword> list;
  for (const std::string& w : words) {
    Hotword h;
    h.SetName(w.c_str());
    list.PushBack(h);
  }
  return list;
}

// Returns std::string copies, so the result stays valid after the list is changed or destroyed.
std::vector<std::string> Names(const List<Hotword>& list) {
  std::vector<std::string> names;
  for (const Hotword& h : list) names.push_back(h.GetName());
  return names;
}

TEST(DialogConfigTest, DefaultsAndCopyRules) {
  LogCapture capture;
  DialogConfig config;
  EXPECT_EQ(config.GetVadFrontTimeout(), -1);
  EXPECT_EQ(config.GetVadBackTimeout(), -1);
  EXPECT_EQ(config.GetVadMode(), 2);
  EXPECT_EQ(config.GetDialect(), 4);
  EXPECT_EQ(config.GetNetworkType(), 5);
  EXPECT_EQ(config.GetFieldMode(), 0);
  EXPECT_EQ(config.GetWuwSuspThres(), 0);
  EXPECT_STREQ(config.GetVoice(), "sorwin");
  EXPECT_STREQ(config.GetFormat(), "pcm");
  EXPECT_STREQ(config.GetAppKey(), "");
  EXPECT_STREQ(config.GetUuid(), "");
  // Unset user data reads as null, whereas the other texts checked here read as an empty string. A
  // caller has to test it before using it as a string.
  EXPECT_EQ(config.GetUserData(), nullptr);
  EXPECT_TRUE(config.GetHotwords().empty() && config.GetWuws().empty());
  const int32_t carried[] = {16000, 50, 0, 0, 0, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(config.GetCarriedValue(i), carried[i]);
  EXPECT_FALSE(config.IsEnableCloudVad() || config.IsDoSiOut() || config.IsEnableDialog() || config.IsEnableHint() ||
               config.IsPerformanceMode() || config.IsEnableAwakeTail() || config.IsAecKwsZubUpload());

  // Time-outs below 1 become -1 in a copy; 0 is stored and asks for the
  // configured value; a negative one is refused.
  const struct {
    int32_t set;
    int32_t stored;
    int32_t copied;
  } timeouts[] = {{300, 300, 300}, {0, 0, -1}, {1, 1, 1}, {-5, 300, 300}};
  DialogConfig timed;
  for (const auto& t : timeouts) {
    // The same object runs through all rows, so the row before has left 1 in it. Storing 300 first
    // shows that the refused -5 keeps the current value: 300 is read back, neither -5 nor the
    // default -1.
    if (t.set < 0) {
      timed.SetVadFrontTimeout(300);
      timed.SetVadBackTimeout(300);
    }
    timed.SetVadFrontTimeout(t.set);
    timed.SetVadBackTimeout(t.set);
    EXPECT_EQ(timed.GetVadFrontTimeout(), t.stored) << t.set;
    EXPECT_EQ(timed.GetVadBackTimeout(), t.stored) << t.set;
    // Copy construction is checked with the front time-out and assignment with the back one. Both
    // must normalise: a stored 0 reads 0 in the source but -1 in the copy.
    const DialogConfig copy(timed);
    EXPECT_EQ(copy.GetVadFrontTimeout(), t.copied) << t.set;
    DialogConfig assigned;
    assigned = timed;
    EXPECT_EQ(assigned.GetVadBackTimeout(), t.copied) << t.set;
  }
  EXPECT_TRUE(capture.Contains("cannot set front timeout to -5", "Xelt::DialogConfig"));
  EXPECT_TRUE(capture.Contains("cannot set back timeout to -5"));

  DialogConfig full;
  full.SetUuid("u-1");
  full.SetUserData("data");
  full.SetAppKey("key");
  // 300 characters must come back whole from the copy: the token is not cut, unlike the uuid,
  // action type and model.
  full.SetToken(std::string(300, 't').c_str());
  full.SetModel("model");
  full.SetHotwords(Words({"a", "b"}));
  full.SetEnableHint(3);
  full.SetVadInZubUpload(2);  // lowest bit only
  DialogConfig copy(full);
  // The source is changed only after the copy was made. If the two shared text or list nodes, the
  // copy would now show "changed" and "z".
  full.SetUserData("changed");
  full.SetHotwords(Words({"z"}));
  EXPECT_STREQ(copy.GetUuid(), "u-1");
  EXPECT_STREQ(copy.GetUserData(), "data");
  EXPECT_STREQ(copy.GetAppKey(), "key");
  EXPECT_EQ(std::string(copy.GetToken()), std::string(300, 't'));
  EXPECT_STREQ(copy.GetModel(), "model");
  EXPECT_EQ(Names(copy.GetHotwords()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(copy.IsEnableHint());
  EXPECT_FALSE(copy.IsVadInZubUpload());
  // Assigning through a reference to itself: an assignment that released its own text before
  // reading the source would lose "data" here.
  const DialogConfig& same = copy;
  copy = same;
  EXPECT_STREQ(copy.GetUserData(), "data");
}

TEST(DialogConfigTest, TextSetters) {
  LogCapture capture;
  DialogConfig config;
  // A uuid is cut to 63 characters. Empty and null are both refused with the same line, hence the
  // count of 2, and the cut value stays.
  config.SetUuid(std::string(70, 'x').c_str());
  EXPECT_EQ(std::string(config.GetUuid()), std::string(63, 'x'));
  config.SetUuid("");
  config.SetUuid(nullptr);
  EXPECT_EQ(capture.Count("uuid is empty"), 2u);
  EXPECT_EQ(std::string(config.GetUuid()), std::string(63, 'x'));
  config.CheckUuid();  // has one: kept
  EXPECT_EQ(std::string(config.GetUuid()), std::string(63, 'x'));

  DialogConfig fresh;
  fresh.CheckUuid();
  const std::string uuid = fresh.GetUuid();
  EXPECT_EQ(uuid.size(), 32u);
  EXPECT_TRUE(capture.Contains("random uuid=" + uuid));
  EXPECT_TRUE(capture.Contains("dialog without uuid use " + uuid));

  config.SetActionType(std::string(40, 'a').c_str());
  config.SetModel(std::string(40, 'm').c_str());
  EXPECT_EQ(std::string(config.GetActionType()), std::string(31, 'a'));
  EXPECT_EQ(std::string(config.GetModel()), std::string(31, 'm'));
  config.SetActionType("");
  config.SetModel(nullptr);
  EXPECT_TRUE(capture.Contains("action type is empty"));
  EXPECT_TRUE(capture.Contains("model is empty"));

  // The logged pos is the index of the first newline, or -1. The text is shortened only if that
  // newline is its last character: length 8 with pos 7 loses it, while length 10 with pos 4 keeps
  // everything, its trailing newline included.
  const struct {
    const char* text;
    const char* stored;
    const char* log;
  } infos[] = {
      {"{\"a\":1}\n", "{\"a\":1}", "lenth 8 pos 7"},
      {"line\nmore\n", "line\nmore\n", "lenth 10 pos 4"},
      {"plain", "plain", "lenth 5 pos -1"},
  };
  for (const auto& info : infos) {
    config.SetText2ActionExInfo(info.text);
    EXPECT_EQ(config.GetText2ActionExInfo(), info.stored);
    EXPECT_TRUE(capture.Contains(info.log)) << info.log;
  }
  config.SetText2ActionExInfo("");
  EXPECT_TRUE(capture.Contains("text2action ex info is empty"));
  EXPECT_EQ(config.GetText2ActionExInfo(), "plain");

  config.SetUserData("first");
  // Unlike the other setters here, an empty value is not simply refused: it clears "first", and
  // the getter returns null again.
  config.SetUserData("");
  EXPECT_EQ(config.GetUserData(), nullptr);
  EXPECT_TRUE(capture.Contains("ignore empty user_data"));

  config.SetAppKey("k");
  config.SetAppKey("");
  config.SetToken(nullptr);
  EXPECT_STREQ(config.GetAppKey(), "k");
  EXPECT_TRUE(capture.Contains("key is empty"));
  EXPECT_TRUE(capture.Contains("token is empty"));

  // Levels 0 to 2 exist and read as empty text while unset; an index outside that range gives
  // null, not an empty string.
  EXPECT_STREQ(config.GetLocationLevel(0), "");
  EXPECT_STREQ(config.GetLocationLevel(2), "");
  EXPECT_EQ(config.GetLocationLevel(3), nullptr);
  EXPECT_EQ(config.GetLocationLevel(-1), nullptr);
  EXPECT_TRUE(capture.Contains("illegal location level [0,3) but 3"));
  EXPECT_STREQ(config.GetPerformanceFile(), "");
  EXPECT_TRUE(capture.Contains("GetPerformanceFile: "));
}

TEST(DialogConfigTest, WakeWords) {
  LogCapture capture;
  Wuw wuw;
  EXPECT_EQ(wuw.GetType(), -1);
  EXPECT_FALSE(wuw.IsEnabled());
  wuw.SetName(std::string(40, 'w').c_str());
  EXPECT_EQ(std::string(wuw.GetName()), std::string(31, 'w'));
  wuw.SetName("");
  EXPECT_TRUE(capture.Contains("set empty name", "Xelt::Wuw"));
  wuw.SetType(1);
  wuw.SetEnabled(true);
  Wuw copy = wuw;
  // Reset puts back the type and the enabled flag but leaves the name.
  copy.Reset();
  EXPECT_EQ(copy.GetType(), -1);
  EXPECT_FALSE(copy.IsEnabled());
  EXPECT_EQ(std::string(copy.GetName()), std::string(31, 'w'));

  // Each case starts from a copy of wuw: type 1, enabled, named with 31 'w'. A successful parse
  // overwrites all three, so a key that is absent or of the wrong type gives -1 or an empty name,
  // not the old value. Valid JSON that is no object, such as [1], still counts as parsed. Only the
  // broken "{" fails, and it leaves the wake word as it was.
  const struct {
    std::string text;
    bool parsed;
    int32_t type;
    std::string name;
  } cases[] = {
      {R"({"type":1,"word":"hello","credibility":0})", true, 1, "hello"},
      {R"({"word":"hello"})", true, -1, "hello"},
      {R"({"type":0})", true, 0, ""},
      {R"({"type":"main","word":5})", true, -1, ""},
      {R"({"type":0,"word":")" + std::string(40, 'c') + "\"}", true, 0, std::string(31, 'c')},
      {"[1]", true, -1, ""},
      {"{", false, 1, std::string(31, 'w')},
  };
  for (const auto& c : cases) {
    Wuw parsed = wuw;
    EXPECT_EQ(parsed.ParseJson(c.text.c_str()), c.parsed) << c.text;
    EXPECT_EQ(parsed.GetType(), c.type) << c.text;
    EXPECT_EQ(parsed.GetName(), c.name) << c.text;
    // Parsing switches the wake word off, so it stays enabled only where the parse failed.
    EXPECT_EQ(parsed.IsEnabled(), !c.parsed) << c.text;
  }
  EXPECT_TRUE(capture.Contains("json parse failed"));
  Wuw untouched;
  EXPECT_FALSE(untouched.ParseJson(nullptr));
  EXPECT_TRUE(capture.Contains("json is null"));

  Hotword hotword;
  EXPECT_FALSE(hotword.SetName(nullptr));
  EXPECT_TRUE(capture.Contains("hotword nullptr", "Xelt::DialogConfig"));
  EXPECT_FALSE(hotword.SetName(""));
  EXPECT_TRUE(hotword.SetName("word"));
  EXPECT_STREQ(hotword.GetName(), "word");
}

TEST(DialogConfigTest, ListOperations) {
  // The pairs cover a target longer than its source (5 to 3, nothing of the old tail may remain),
  // a shorter one (1 to 3), an empty target and an empty source.
  const struct {
    std::vector<std::string> target;
    std::vector<std::string> source;
  } assignments[] = {
      {{"1", "2", "3", "4", "5"}, {"a", "b", "c"}},
      {{"1"}, {"a", "b", "c"}},
      {{}, {"a"}},
      {{"1", "2"}, {}},
  };
  for (const auto& a : assignments) {
    List<Hotword> target = Words(a.target);
    const List<Hotword> source = Words(a.source);
    target = source;
    EXPECT_EQ(Names(target), a.source);
    EXPECT_EQ(target.size(), a.source.size());
  }
  List<Hotword> self = Words({"x", "y"});
  const List<Hotword>& same = self;
  self = same;
  EXPECT_EQ(Names(self), (std::vector<std::string>{"x", "y"}));

  List<Hotword> list = Words({"a", "c"});
  Hotword b;
  b.SetName("b");
  auto second = list.begin();
  ++second;
  // Insert places the element before the given position, here "c", and returns an iterator to the
  // new one.
  auto inserted = list.Insert(second, b);
  EXPECT_STREQ(inserted->GetName(), "b");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c"}));
  auto after = list.Erase(list.begin());
  EXPECT_STREQ(after->GetName(), "b");
  // Erase returns the element after the removed one; given end() it removes nothing and returns
  // end().
  EXPECT_EQ(list.Erase(list.end()), list.end());
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "c"}));
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

}  // namespace
