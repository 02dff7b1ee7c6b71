// The overlay table on a fake window platform and a hand-driven clock: the limits, the sequence
// rule, creation and redraw decisions, the 200 ms bounds refresh and the capture covers.
#include "ink/ink_commands.h"
#include "ink/ink_overlay.h"
#include "services/testing/fake_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// The log belongs to the platform, not to the window, so a test can still read the counts after
// the overlay table has destroyed the window.
struct FakeWindowLog {
    int created = 0;
    int destroyed = 0;
    int presents = 0;
    int reasserts = 0;
    bool failPresent = false;
    // Written by a successful present as well as by a reassert, so it holds the latest placement
    // whichever of the two the table chose.
    InkBounds lastPlace;
    std::function<void()> onPresent; // sees what was published before the picture shows
};

class FakeWindow final : public InkOverlayWindow {
public:
    FakeWindow(FakeWindowLog& log, std::uint64_t handle) : log_(log), handle_(handle) {}
    ~FakeWindow() override { ++log_.destroyed; }
    // The hook runs first, even for a present that then fails. A failed one leaves the count and
    // the last place untouched, so `presents` counts successes only.
    bool present(const InkImage& image, std::int64_t x, std::int64_t y) override {
        if (log_.onPresent) log_.onPresent();
        if (log_.failPresent) return false;
        ++log_.presents;
        log_.lastPlace = {x, y, image.width(), image.height()};
        return true;
    }
    void reassert(const InkBounds& bounds) override {
        ++log_.reasserts;
        log_.lastPlace = bounds;
    }
    std::uint64_t handle() const override { return handle_; }

private:
    FakeWindowLog& log_;
    std::uint64_t handle_;
};

class FakePlatform final : public InkOverlayPlatform {
public:
    std::unique_ptr<InkOverlayWindow> create(const InkBounds&) override {
        ++log.created;
        // The count is raised before the handle is made, so the first window gets handle 101, the
        // number the cover tests expect.
        return std::make_unique<FakeWindow>(log, 100 + log.created);
    }
    bool available() const override { return shows; }
    FakeWindowLog log;
    // The answer of `available()`, which a test can switch between two calls.
    bool shows = true;
};

// A test changes the outside world by assigning to `bounds` and `now`; the lambdas read both at
// the moment the table calls them. `covers` keeps every published list in order, so its last entry
// is the one in force.
class Overlays : public ::testing::Test {
protected:
    Overlays()
        : overlays(
              platform, [this](std::uint32_t) { return bounds; },
              [this](const std::vector<InkCover>& c) { covers.push_back(c); }, [this] { return now; }) {}
    // One opaque red dot at half height. The same x gives an identical picture and another x a
    // different one, which is what decides between reasserting and redrawing.
    static std::vector<InkStroke> picture(float x = 0.5F) { return {InkStroke{"#ff0000", 1.0F, {x, 0.5F}}}; }

    FakePlatform platform;
    std::optional<InkBounds> bounds = InkBounds{10, 20, 400, 300};
    std::vector<std::vector<InkCover>> covers;
    std::chrono::steady_clock::time_point now{};
    // Declared last, so it is built after the members its lambdas read and destroyed before them;
    // the windows it owns still write to the platform's log when they go.
    InkOverlays overlays;
};

// ---- limits

struct CleanCase {
    const char* name;
    std::vector<InkStroke> in;
    // Counts floats, not points: 1600 stands for 800 points. An empty list means that no stroke
    // was kept.
    std::vector<std::size_t> keptCoordinates; // per kept stroke
};
class CleanStrokes : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanStrokes, appliesTheLimits) {
    const auto kept = cleanInkStrokes(GetParam().in);
    // Only sizes are compared, so a dropped stroke shows as a missing entry and a cut one as a
    // smaller number.
    std::vector<std::size_t> counts;
    for (const InkStroke& s : kept) counts.push_back(s.points.size());
    EXPECT_EQ(counts, GetParam().keptCoordinates);
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A NaN in third place goes away with the unpaired coordinate and does not cost the stroke, while
// a NaN inside a kept pair drops the whole stroke. The same holds for the stroke limit: of 65
// strokes 64 stay.
INSTANTIATE_TEST_SUITE_P(
    Ink, CleanStrokes,
    ::testing::Values(CleanCase{"long_is_cut", {InkStroke{"#000000", 1, std::vector<float>(1601, 0.5F)}}, {1600}},
                      CleanCase{"three_make_one_point", {InkStroke{"#000000", 1, {0.1F, 0.2F, 0.3F}}}, {2}},
                      CleanCase{"one_is_dropped", {InkStroke{"#000000", 1, {0.1F}}}, {}},
                      CleanCase{"alpha_zero_dropped", {InkStroke{"#000000", 0, {0.1F, 0.1F}}}, {}},
                      CleanCase{"alpha_nan_dropped", {InkStroke{"#000000", kNaN, {0.1F, 0.1F}}}, {}},
                      CleanCase{"alpha_inf_dropped", {InkStroke{"#000000", kInf, {0.1F, 0.1F}}}, {}},
                      CleanCase{"nan_coordinate_dropped", {InkStroke{"#000000", 1, {0.1F, kNaN}}}, {}},
                      CleanCase{"nan_beyond_cut_kept", {InkStroke{"#000000", 1, {0.1F, 0.1F, kNaN}}}, {2}},
                      CleanCase{"sixty_five", std::vector<InkStroke>(65, InkStroke{"#000000", 1, {0.1F, 0.1F}}),
                                std::vector<std::size_t>(64, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanStrokesAlpha, capsAlphaAtOne) {
    // A finite alpha above one is lowered to one, unlike infinity, which drops the stroke in the
    // cases above.
    EXPECT_EQ(cleanInkStrokes({InkStroke{"#000000", 3.0F, {0.1F, 0.1F}}}).at(0).alpha, 1.0F);
}

TEST(CleanStrokesCount, sixtyFifthValidStrokeIsDroppedAfterInvalidOnes) {
    // Two strokes of alpha 0 come first, to show that dropped strokes use up none of the 64
    // places.
    std::vector<InkStroke> in(2, InkStroke{"#000000", 0, {0.1F, 0.1F}});
    for (int i = 0; i < 65; ++i) in.push_back(InkStroke{"#000000", 1, {static_cast<float>(i) / 100.0F, 0.1F}});
    const auto kept = cleanInkStrokes(in);
    ASSERT_EQ(kept.size(), 64U);
    // The valid strokes have x from 0.00 to 0.64, so the 64th is at 0.63. Had the two invalid ones
    // been counted, the last kept would be at 0.61.
    EXPECT_FLOAT_EQ(kept.back().points[0], 0.63F);
}

// ---- sequence rule

struct Step {
    bool show; // else hide
    std::uint64_t seq;
    bool visibleAfter;
};
struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};
// `Overlays` is already a test fixture, so the parameter comes in through the interface class
// alone.
class SequenceRule : public Overlays, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceRule, ignoresStaleUpdates) {
    int i = 0;
    for (const Step& step : GetParam().steps) {
        if (step.show) {
            // The x moves by 0.01 with each step, so an accepted show never repeats the picture
            // before it.
            overlays.show(7, step.seq, picture(0.1F + 0.01F * static_cast<float>(i)));
        } else {
            overlays.hide(7, step.seq);
        }
        EXPECT_EQ(overlays.overlayCount(), step.visibleAfter ? 1U : 0U) << "step " << i;
        ++i;
    }
}
// The last number must outlive the overlay: after a hide with 9 a show with 8 stays without
// effect, though nothing is on screen to compare it with. A counter that starts again at 1 after
// 501 is likewise ignored until it reaches the old number.
INSTANTIATE_TEST_SUITE_P(
    Ink, SequenceRule,
    ::testing::Values(SequenceCase{"lower_after_higher_ignored", {{true, 5, true}, {false, 4, true}}},
                      SequenceCase{"equal_accepted", {{true, 5, true}, {false, 5, false}}},
                      SequenceCase{"hide_then_older_show",
                                   {{true, 1, true}, {false, 9, false}, {true, 8, false}, {true, 10, true}}},
                      SequenceCase{"restarted_counter",
                                   {{true, 500, true}, {false, 501, false}, {true, 1, false}, {true, 502, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Overlays, staleShowDoesNotRedraw) {
    overlays.show(7, 5, picture(0.1F));
    overlays.show(7, 4, picture(0.2F));
    EXPECT_EQ(platform.log.presents, 1);
    // An equal number passes, so the new picture is drawn and the count goes from 1 to 2.
    overlays.show(7, 5, picture(0.3F));
    EXPECT_EQ(platform.log.presents, 2);
}

TEST_F(Overlays, onlyTransparentStrokesHide) {
    overlays.show(7, 1, picture());
    // Cleaning leaves no stroke here, and an empty picture acts as a hide: the window is destroyed
    // instead of being drawn blank.
    overlays.show(7, 2, {InkStroke{"#ff0000", 0.0F, {0.5F, 0.5F}}});
    EXPECT_EQ(overlays.overlayCount(), 0U);
    EXPECT_EQ(platform.log.destroyed, 1);
}

// ---- creation

TEST_F(Overlays, noOverlayWithoutValidBounds) {
    // Tries no bounds at all, a width of 1 and a negative height. The number can stay 1 because
    // equal numbers are accepted, so the sequence rule is not what refuses the later tries.
    for (const std::optional<InkBounds>& b :
         {std::optional<InkBounds>{}, std::optional<InkBounds>{InkBounds{0, 0, 1, 300}},
          std::optional<InkBounds>{InkBounds{0, 0, 400, -5}}}) {
        bounds = b;
        overlays.show(7, 1, picture());
        EXPECT_EQ(overlays.overlayCount(), 0U);
    }
    // Asked of the platform too, as a window made and at once destroyed would not show in the
    // overlay count.
    EXPECT_EQ(platform.log.created, 0);
}

TEST_F(Overlays, failedFirstDrawDestroysTheWindow) {
    platform.log.failPresent = true;
    overlays.show(7, 1, picture());
    EXPECT_EQ(overlays.overlayCount(), 0U);
    // The window exists before its first draw fails, so it has to be destroyed again and not kept
    // without a picture.
    EXPECT_EQ(platform.log.destroyed, 1);
}

TEST_F(Overlays, failedRedrawKeepsTheOldPicture) {
    overlays.show(7, 1, picture(0.1F));
    platform.log.failPresent = true;
    overlays.show(7, 2, picture(0.2F));
    ASSERT_EQ(overlays.overlayCount(), 1U);
    // The stored strokes are those last presented with success, 0.1, not the 0.2 whose draw
    // failed.
    EXPECT_EQ(overlays.shownStrokes(7)->at(0).points[0], 0.1F);
}

// ---- redraw and refresh

TEST_F(Overlays, identicalShowsReassertWithoutRedrawing) {
    overlays.show(7, 1, picture());
    overlays.show(7, 2, picture());
    overlays.show(7, 3, picture());
    EXPECT_EQ(platform.log.presents, 1);
    // A repeat with a higher number is no new picture, but it still puts the window in its place
    // again.
    EXPECT_EQ(platform.log.reasserts, 2);
}

TEST_F(Overlays, followsAMovedSourceOnlyAfter200msWithoutRedraw) {
    overlays.show(7, 1, picture(0.1F));
    bounds = InkBounds{50, 60, 400, 300};
    now += 150ms;
    overlays.show(7, 2, picture(0.2F)); // redraw below 200 ms: stored bounds
    EXPECT_EQ(overlays.placedBounds(7)->x, 10);
    // This is 349 ms after the first show but only 199 ms after the redraw. The redraw restarted
    // the wait, so the old x of 10 must still be used.
    now += 199ms;
    overlays.show(7, 3, picture(0.2F));
    EXPECT_EQ(platform.log.lastPlace.x, 10);
    now += 1ms;
    overlays.show(7, 4, picture(0.2F)); // 200 ms after the last redraw: fresh bounds, no redraw
    EXPECT_EQ(platform.log.presents, 2);
    EXPECT_EQ(platform.log.lastPlace, (InkBounds{50, 60, 400, 300}));
    EXPECT_EQ(overlays.placedBounds(7)->x, 50);
}

TEST_F(Overlays, aResizedSourceIsRedrawnAtTheNewSize) {
    overlays.show(7, 1, picture());
    // The strokes and the corner stay the same and only the width grows from 400 to 500. An image
    // drawn for the old size can't simply be moved, so a second present is needed.
    bounds = InkBounds{10, 20, 500, 300};
    now += 200ms;
    overlays.show(7, 2, picture());
    EXPECT_EQ(platform.log.presents, 2);
    EXPECT_EQ(platform.log.lastPlace, (InkBounds{10, 20, 500, 300}));
}

TEST_F(Overlays, unreadableBoundsKeepTheStoredOnes) {
    overlays.show(7, 1, picture());
    // From here the lookup answers nothing. A refresh is due after 300 ms, and its failure must
    // neither hide the ink nor lose the stored rectangle.
    bounds.reset();
    now += 300ms;
    overlays.show(7, 2, picture());
    EXPECT_EQ(platform.log.lastPlace, (InkBounds{10, 20, 400, 300}));
}

// ---- capture covers

TEST_F(Overlays, coversTheInkBeforeItAppearsAndClearsOnHide) {
    overlays.show(7, 1, picture(0.5F));
    ASSERT_FALSE(covers.empty());
    ASSERT_EQ(covers.back().size(), 1U);
    // In x the dot spans 197.5 to 202.5, which rounds outwards to 197 and 203, so 6 pixels. In y
    // it is 147 to 153 in the same way, and 10 and 20 shift it to the overlay's place.
    const InkCover cover = covers.back()[0];
    EXPECT_EQ(cover.window, 101U);
    // pen 3 px on a 400 px overlay: the dot at (200, 150) reaches 1.5 px, plus a pixel of edge.
    EXPECT_EQ(cover.areas, (std::vector<InkRect>{{10 + 197, 20 + 147, 6, 6}}));
    overlays.hide(7, 2);
    // Hiding publishes one more list, an empty one; without it the old cover would remain the
    // latest.
    EXPECT_TRUE(covers.back().empty());
}

TEST_F(Overlays, whileThePictureChangesBothTheOldAndTheNewInkAreCovered) {
    overlays.show(7, 1, picture(0.2F));
    // Taken as a copy, because the next show adds lists to `covers` and may move its storage.
    const std::vector<InkRect> before = covers.back().at(0).areas;
    std::vector<InkCover> atPresent;
    // Runs inside `present`, so it catches the list in force just before the new picture appears.
    platform.log.onPresent = [&] { atPresent = covers.back(); };
    overlays.show(7, 2, picture(0.8F));
    // Both entries carry the same handle: one window changes its picture, and the old and new ink
    // are listed apart.
    ASSERT_EQ(atPresent.size(), 2U);
    EXPECT_EQ(atPresent[0].window, 101U);
    EXPECT_EQ(atPresent[1].window, 101U);
    EXPECT_EQ(atPresent[0].areas, before);
    // 0.8 of 400 is 320; taking off 2.5 and rounding down gives 317.
    EXPECT_EQ(atPresent[1].areas, (std::vector<InkRect>{{10 + 317, 20 + 147, 6, 6}}));
    // The pixels each picture paints, inside its rectangles: a dot of pen 3 around (330, 170).
    for (const InkCover& cover : atPresent) {
        ASSERT_TRUE(cover.painted);
        ASSERT_FALSE(cover.painted->empty());
        const InkRect& box = cover.areas.at(0);
        // A run's right end may equal the far edge of the box, as it lies one past the last pixel,
        // but its row may not.
        for (const InkSpan& run : *cover.painted) {
            EXPECT_GE(run.y, box.y);
            EXPECT_LT(run.y, box.y + box.height);
            EXPECT_GE(run.left, box.x);
            EXPECT_LE(run.right, box.x + box.width);
        }
    }
    // The box begins at row 147 because of its spare pixel; the dot's upper edge, 150 less 1.5,
    // falls in row 148.
    EXPECT_EQ(atPresent[1].painted->front().y, 20 + 148);
    // Once the new picture shows, only its cover is left.
    ASSERT_EQ(covers.back().size(), 1U);
    EXPECT_EQ(covers.back()[0].areas, atPresent[1].areas);
}

TEST_F(Overlays, aMovedSourceMovesItsCoverWithIt) {
    overlays.show(7, 1, picture(0.5F));
    bounds = InkBounds{110, 70, 400, 300};
    now += 200ms;
    overlays.show(7, 2, picture(0.5F));
    EXPECT_EQ(platform.log.presents, 1); // the same picture, re-placed
    ASSERT_EQ(covers.back().size(), 1U);
    EXPECT_EQ(covers.back()[0].areas, (std::vector<InkRect>{{110 + 197, 70 + 147, 6, 6}}));
    ASSERT_TRUE(covers.back()[0].painted);
    // The painted runs have to move along with the rectangles: from the new left edge at 110 they
    // stay within 197 and 203.
    for (const InkSpan& run : *covers.back()[0].painted) {
        EXPECT_GE(run.left, 110 + 197);
        EXPECT_LE(run.right, 110 + 203);
    }
}

// ---- commands

class QueuedUiThread final : public UiThread {
public:
    // Only stores the task, so a test can look at the state between a command's answer and its
    // effect.
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    // Empties the queue afterwards, so a later check for no tasks sees new posts only.
    void runAll() {
        for (auto& task : tasks) task();
        tasks.clear();
    }
    std::vector<std::function<void()>> tasks;
};

TEST_F(Overlays, commandsAnswerNullAtOnceAndWorkInPostingOrderOnTheUiThread) {
    testing::FakeTable table;
    QueuedUiThread ui;
    bindInkCommands(table, ui, overlays);
    const Json stroke = Json::array({"#ff0000", 1, Json::array({0.5, 0.5})});
    EXPECT_EQ(table.call("ink_show", {{"id", 7}, {"seq", 5}, {"strokes", Json::array({stroke})}}), nullptr);
    EXPECT_EQ(table.call("ink_hide", {{"id", 7}, {"seq", 4}}), nullptr);
    EXPECT_EQ(overlays.overlayCount(), 0U); // nothing before the UI thread runs the tasks
    ASSERT_EQ(ui.tasks.size(), 2U);
    ui.runAll();
    EXPECT_EQ(overlays.overlayCount(), 1U); // the older hide came second and was ignored
    // This stroke has two elements where three are needed. The command reports the error and posts
    // nothing, which the empty queue below proves.
    EXPECT_NE(table.error("ink_show", {{"id", 7}, {"seq", 6}, {"strokes", Json::array({Json::array({"#ff0000", 1})})}}),
              "");
    EXPECT_TRUE(ui.tasks.empty());
}

TEST_F(Overlays, supportAnswersWhetherTheDesktopShowsOverlaysAtOnce) {
    testing::FakeTable table;
    QueuedUiThread ui;
    bindInkCommands(table, ui, overlays);
    // No application here: the X11 path, whose overlays follow windows.
    EXPECT_EQ(table.call("ink_support"), (Json{{"overlays", true}, {"windows", true}, {"inPicture", false}}));
    // The commands are bound once, yet the second answer differs: support is asked of the platform
    // on each call and not remembered.
    platform.shows = false;
    EXPECT_EQ(table.call("ink_support"), (Json{{"overlays", false}, {"windows", false}, {"inPicture", false}}));
    EXPECT_TRUE(ui.tasks.empty());
}

} // namespace
} // namespace kelvra
