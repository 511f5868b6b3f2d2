// The real program on a real X server with a real tray host: the icon is embedded, its
// picture alternates on the ticks (also while a message box is open), a right click opens
// the menu at the cursor with five items and a separator, "Sobre" opens the About box and
// "Sair" logs the exit, removes the icon and ends the program with exit code 0.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/app_gtk_x11.h"
#include "tests/app_harness.h"
#include "tests/app_netns.h"

namespace zr::apptest {
namespace {

const char kClass[] = "zirazova-redir";

// The rows of a menu's picture: bands of text (the items) and full-width lines of one
// colour without text (separators), in order from the top; the frame is left out.
struct MenuRows {
  struct Band {
    int top, bottom;
  };
  std::vector<Band> items;
  std::vector<int> separators;  // row of each separator
  // How many items lie above each separator.
  std::vector<size_t> itemsAbove;
};

MenuRows s_menuRows(const Shot& menu) {
  MenuRows m;
  int bandStart = -1;
  for (int y = 3; y < menu.h - 3; ++y) {
    int dark = 0;
    std::map<uint32_t, int> colours;
    for (int x = 3; x < menu.w - 3; ++x) {
      const uint8_t* p = menu.at(x, y);
      if (p[0] + p[1] + p[2] < 3 * 140) ++dark;
      ++colours[uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]];
    }
    const uint32_t bg = [&] {
      const uint8_t* p = menu.at(menu.w / 2, 4);
      return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }();
    int most = 0;
    uint32_t mostColour = 0;
    for (const auto& [c, n] : colours)
      if (n > most) most = n, mostColour = c;
    const bool line = dark == 0 && mostColour != bg && most * 10 >= (menu.w - 6) * 6;
    if (dark > 0 && bandStart < 0) bandStart = y;
    if (dark == 0 && bandStart >= 0) {
      m.items.push_back({bandStart, y - 1});
      bandStart = -1;
    }
    if (line && (m.separators.empty() || m.separators.back() < y - 1)) {
      m.separators.push_back(y);
      m.itemsAbove.push_back(m.items.size());
    }
  }
  return m;
}

class GtkTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missingX11Tools();
    if (!missing.empty()) GTEST_SKIP() << "desktop tray test needs X tools; missing:" << missing;
    ZR_REQUIRE_NETNS();
    const std::string why = x_.start();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    const std::string err = prog_.stderrText();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  // The tray icon: a visible window of the program inside the tray host's panel.
  std::optional<Rect> icon() const {
    for (const auto& [id, r] : x_.windows(kClass))
      if (r.inside(x_.tray()) && r.w > 0) return r;
    return std::nullopt;
  }
  // A visible window of the program outside the panel with the given empty/non-empty name.
  std::optional<std::pair<unsigned long, Rect>> popup(const std::set<unsigned long>& ignore) const {
    for (const auto& w : x_.windows(kClass))
      if (!w.second.inside(x_.tray()) && ignore.count(w.first) == 0) return w;
    return std::nullopt;
  }
  // Waits until the icon's picture differs from `before`; the new picture.
  std::optional<Shot> nextPicture(const Rect& r, const Shot& before, const std::string& tag) {
    std::optional<Shot> now;
    const bool changed = waitFor(
        [&] {
          auto s = x_.screenshot(tag);
          if (s) now = s->crop(r);
          return now && !(*now == before);
        },
        8s);
    return changed ? now : std::nullopt;
  }
  // Opens the menu with a right click on the icon; its window and the rows of its picture.
  std::pair<unsigned long, Rect> openMenu(const Rect& r, const std::set<unsigned long>& ignore,
                                          const std::string& tag, MenuRows& rows) {
    const int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    x_.click(cx, cy, 3);
    std::optional<std::pair<unsigned long, Rect>> menu;
    EXPECT_TRUE(waitFor([&] { return (menu = popup(ignore)).has_value(); }, 5s))
        << "no menu after a right click";
    if (!menu) return {};
    // Right edge at the cursor, top at its height.
    EXPECT_EQ(menu->second.x + menu->second.w, cx);
    EXPECT_EQ(menu->second.y, cy);
    waitFor([] { return false; }, 300ms);  // drawn
    auto shot = x_.screenshot(tag);
    EXPECT_TRUE(shot.has_value());
    if (shot) rows = s_menuRows(shot->crop(menu->second));
    return *menu;
  }
  void clickItem(const Rect& menu, const MenuRows& rows, size_t index) {
    ASSERT_LT(index, rows.items.size());
    const auto& b = rows.items[index];
    x_.click(menu.x + menu.w / 2, menu.y + (b.top + b.bottom) / 2, 1);
  }

  XDisplay x_;
  TempDir dir_;
  Program prog_;
};

TEST_F(GtkTrayTest, IconTicksMenuAboutAndExit) {
  ASSERT_TRUE(prog_.start(dir_.path(), {"DISPLAY=" + x_.name(), "NO_AT_BRIDGE=1"}));
  ASSERT_TRUE(waitFor([&] { return !logEvents(dir_.file("SERVIDOR.LOG")).empty(); }, 10s))
      << prog_.stderrText();
  EXPECT_NE(prog_.stderrText().find("Toolkit: desktop tray (GTK) on display " + x_.name()),
            std::string::npos)
      << prog_.stderrText();

  // Embedded in the tray host's panel.
  std::optional<Rect> r;
  ASSERT_TRUE(waitFor([&] { return (r = icon()).has_value(); }, 10s)) << "icon not embedded";
  waitFor([] { return false; }, 300ms);  // drawn
  auto first = x_.screenshot("1-start");
  ASSERT_TRUE(first.has_value());
  const Shot start = first->crop(*r);
  std::set<uint32_t> colours;
  for (size_t i = 0; i < start.rgb.size(); i += 3)
    colours.insert(uint32_t(start.rgb[i]) << 16 | uint32_t(start.rgb[i + 1]) << 8 | start.rgb[i + 2]);
  EXPECT_GE(colours.size(), 4u) << "the icon shows a picture, not a blank square";

  // The first tick shows the other picture.
  const auto tick1 = nextPicture(*r, start, "2-tick");
  ASSERT_TRUE(tick1.has_value()) << "the picture did not change on the tick";

  // Right click: the menu with its five items and the separator before the last one.
  const std::set<unsigned long> none;
  MenuRows rows;
  const auto menu = openMenu(*r, none, "3-menu", rows);
  ASSERT_EQ(rows.items.size(), 5u);
  ASSERT_EQ(rows.separators.size(), 1u);
  EXPECT_EQ(rows.itemsAbove[0], 4u);

  // "Sobre": the three-line information box, the menu gone.
  clickItem(menu.second, rows, 3);
  std::optional<std::pair<unsigned long, Rect>> box;
  ASSERT_TRUE(waitFor([&] { return (box = popup(none)).has_value() && box->first != menu.first; },
                      5s))
      << prog_.stderrText();
  EXPECT_EQ(x_.windowName(box->first), "") << "no caption";
  static const std::regex kAbout("Menu: Sobre\nZirazova RedIR\r\nDesenvolvido por [^\r\n]+\r\n"
                                 "[^\r\n]+\n");
  EXPECT_TRUE(waitFor([&] { return std::regex_search(prog_.stderrText(), kAbout); }, 2s))
      << prog_.stderrText();
  x_.screenshot("4-about");

  // The ticks go on while the box is open: the picture changes back.
  const auto tick2 = nextPicture(*r, *tick1, "5-tick-with-box");
  ASSERT_TRUE(tick2.has_value()) << "no tick while the message box was open";
  EXPECT_EQ(*tick2, start) << "the pictures alternate";

  // The menu still opens with the box up; "Sair" ends it all.
  MenuRows again;
  const auto menu2 = openMenu(*r, {box->first}, "6-menu-with-box", again);
  ASSERT_EQ(again.items.size(), 5u);
  clickItem(menu2.second, again, 4);
  const auto code = prog_.waitExit(10s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0);
  const auto events = logEvents(dir_.file("SERVIDOR.LOG"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ": ZIRAZOVA REDIR PARADO (SAIDA)");
  EXPECT_NE(prog_.stderrText().find("Menu: Sair\n"), std::string::npos);
  EXPECT_FALSE(icon().has_value()) << "the icon is still in the tray";
  x_.screenshot("7-after-exit");
}

}  // namespace
}  // namespace zr::apptest
