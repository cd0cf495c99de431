/*
 * Pins box overlap, the centre-in-box check and the frame-to-shot count to values worked out by
 * hand. Each test walks a local table and adds the row's label or frame to the failure message, so
 * one broken row is named while the rest still run. Boxes are x, y, width, height.
 */
#include <gtest/gtest.h>

#include "engine/detail.hpp"

using engine::Box;

TEST(Geometry, IouTable) {
    struct Case {
        const char* what;
        Box a, b;
        double want;
    };
    // The ratio is shared area / (area a + area b - shared area + 1e-6). Half shifted: 5 x 10 = 50
    // shared, 100 + 100 - 50 = 150. Apart in both gives overlaps of -10 and -10, whose product
    // would be +100 if the factors were not clipped first. The 1e-6 also keeps two zero-area boxes
    // from dividing 0 by 0.
    const Case cases[] = {
        {"identical boxes: the guard keeps it just below 1", {0, 0, 10, 10}, {0, 0, 10, 10}, 100 / (100 + 1e-6)},
        {"half shifted: just below one third", {0, 0, 10, 10}, {5, 0, 10, 10}, 50 / (150 + 1e-6)},
        {"touching along an edge", {0, 0, 10, 10}, {10, 0, 10, 10}, 0},
        {"touching at a corner", {0, 0, 10, 10}, {10, 10, 10, 10}, 0},
        {"apart in x only: each factor clipped on its own", {0, 0, 10, 10}, {20, 0, 10, 10}, 0},
        {"apart in both", {0, 0, 10, 10}, {20, 20, 10, 10}, 0},
        {"wholly inside", {0, 0, 20, 20}, {5, 5, 4, 5}, 20 / (400 + 1e-6)},
        {"two zero-area boxes", {3, 3, 0, 0}, {3, 3, 0, 0}, 0},
        {"fractional corners", {0.5f, 0.25f, 2, 4}, {1.5f, 0.25f, 2, 4}, 4 / (12 + 1e-6)},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(engine::_iou(c.a, c.b), c.want) << c.what;
        EXPECT_EQ(engine::_iou(c.a, c.b), engine::_iou(c.b, c.a)) << c.what << " (swapped)";
    }
    EXPECT_LT(engine::_iou({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
    EXPECT_LT(engine::_iou({0, 0, 10, 10}, {5, 0, 10, 10}), 1.0 / 3);
}

TEST(Geometry, CenterInTable) {
    // k = (100, 100, 50, 50) widened by 0.2 spans 90..160 both ways, open at the edges.
    const Box k{100, 100, 50, 50};
    // The corner sits half of 4 x 6 before the centre, so a row can state the centre it tests
    // directly.
    auto centred = [](float cx, float cy) { return Box{cx - 2, cy - 3, 4, 6}; };
    struct Case {
        const char* what;
        Box b;
        Box k;
        float m;
        bool want;
    };
    // The margin is a fraction of the reference's own side: 0.15 * 50 = 7.5 puts the left edge at
    // 92.5, so 92.6 is inside. A zero-width reference gets no margin either, which leaves the open
    // interval 100..100 empty.
    const Case cases[] = {
        {"centre x on the left edge", centred(90, 125), k, 0.2f, false},
        {"centre x on the right edge", centred(160, 125), k, 0.2f, false},
        {"centre y on the top edge", centred(125, 90), k, 0.2f, false},
        {"centre y on the bottom edge", centred(125, 160), k, 0.2f, false},
        {"centre just inside on the left", centred(90.5f, 125), k, 0.2f, true},
        {"centre just inside on the right", centred(159.5f, 125), k, 0.2f, true},
        {"centre just inside at the top and bottom", centred(125, 90.5f), k, 0.2f, true},
        {"centre inside the margin only", centred(95, 155), k, 0.2f, true},
        {"overlapping box whose centre lies outside", Box{60, 60, 60, 60}, k, 0.0f, false},
        {"no margin: on the edge", centred(100, 125), k, 0.0f, false},
        {"no margin: just inside", centred(100.5f, 125), k, 0.0f, true},
        {"no margin: the far edge", centred(125, 150), k, 0.0f, false},
        {"margin 0.15 of a kept logo", centred(92.6f, 125), k, 0.15f, true},
        {"zero-width reference", centred(100, 125), Box{100, 100, 0, 50}, 0.2f, false},
        {"zero-height reference", centred(125, 100), Box{100, 100, 50, 0}, 0.2f, false},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::_center_in(c.b, c.k, c.m), c.want) << c.what;
    EXPECT_FALSE(engine::_center_in(centred(100, 125), k)) << "the margin defaults to 0";
    EXPECT_TRUE(engine::_center_in(centred(100.5f, 125), k));
}

TEST(Geometry, ShotOfCountsCutsAtOrBeforeTheFrame) {
    const std::vector<long long> cuts{1, 98, 154, 200};
    struct Case {
        long long f;
        int want;
    };
    // The cuts are ascending and the frames straddle them: 97 has one cut at or before it, 98
    // already has two. Frame 0 precedes the first cut and gives 0.
    const Case cases[] = {{0, 0}, {1, 1}, {97, 1}, {98, 2}, {153, 2}, {154, 3}, {199, 3}, {200, 4}, {10000, 4}};
    for (const auto& c : cases) EXPECT_EQ(engine::shot_of(cuts, c.f), c.want) << "frame " << c.f;
    EXPECT_EQ(engine::shot_of({}, 5), 0);
}
