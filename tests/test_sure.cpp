#include <gtest/gtest.h>

#include <cmath>

#include "engine/detail.hpp"

namespace {

struct Pt {
    float x, y;
};

// A frontal face in a box at the origin; a case changes what it tests.
struct Face {
    float w = 200, h = 200, s = 1;
    Pt le{60, 80}, re{140, 80}, no{100, 120}, ml{70, 160}, mr{130, 160};

    engine::FaceRow row() const {
        return {7, 0, 0, w, h, s, le.x, le.y, re.x, re.y, no.x, no.y, ml.x, ml.y, mr.x, mr.y};
    }
};

}  // namespace

TEST(Sure, ScoreFloorByWidth) {
    struct Case {
        float w, floor;
    };
    const Case cases[] = {{19.9f, 0.75f}, {20, 0.6f}, {69.9f, 0.6f}, {70, 0.7f}, {200, 0.7f}, {201, 0.85f}};
    for (const auto& c : cases) {
        // Landmarks scaled with the width keep the geometry plausible at every size.
        const float k = c.w / 200;
        Face f{.w = c.w, .h = c.w, .s = c.floor};
        for (Pt* p : {&f.le, &f.re, &f.no, &f.ml, &f.mr}) *p = {p->x * k, p->y * k};
        EXPECT_TRUE(engine::_sure(f.row())) << "width " << c.w << ": a score at the floor passes";
        f.s = std::nextafter(c.floor, 0.0f);
        EXPECT_FALSE(engine::_sure(f.row())) << "width " << c.w << ": a score just below the floor fails";
    }
}

TEST(Sure, LandmarkArrangement) {
    struct Case {
        const char* what;
        Face f;
        bool want;
    };
    // Box 200 x 200: eye distance strictly between 6 and 150; nose y strictly
    // between the higher eye and the lower mouth corner + 10; nose x strictly
    // within 70 of the paired eye/mouth extremes.
    const Case cases[] = {
        {"the frontal face", {}, true},
        {"eyes exactly 3% apart", {.le = {97, 80}, .re = {103, 80}}, false},
        {"eyes just over 3% apart", {.le = {97, 80}, .re = {103.1f, 80}}, true},
        {"eyes exactly 75% apart", {.le = {25, 80}, .re = {175, 80}}, false},
        {"eyes just under 75% apart", {.le = {25, 80}, .re = {174.9f, 80}}, true},
        {"wide face: eyes exactly 15 apart through x and y", {.w = 500, .le = {200, 80}, .re = {209, 92}}, false},
        {"tilted eyes: the y difference counts too", {.w = 500, .le = {200, 80}, .re = {214, 86}}, true},
        {"nose at the height of the higher eye", {.le = {60, 80}, .re = {140, 90}, .no = {100, 80}}, false},
        {"nose just below the higher eye", {.le = {60, 80}, .re = {140, 90}, .no = {100, 80.5f}}, true},
        {"nose at the lower mouth corner + 5% of the height", {.no = {100, 170}, .ml = {70, 150}, .mr = {130, 160}},
         false},
        {"nose just above that bound", {.no = {100, 169.5f}, .ml = {70, 150}, .mr = {130, 160}}, true},
        {"nose at the left bound", {.no = {-10, 120}}, false},
        {"nose just inside the left bound", {.no = {-9.5f, 120}}, true},
        {"nose at the right bound", {.no = {210, 120}}, false},
        {"nose just inside the right bound", {.no = {209.5f, 120}}, true},
        // First mouth corner right of the second eye: the bounds pair eye with
        // mouth corner (left -10, right 190), not the extremes of all four (220).
        {"turned face, nose beyond the paired right bound",
         {.le = {60, 80}, .re = {100, 80}, .no = {200, 120}, .ml = {150, 160}, .mr = {120, 160}}, false},
        {"turned face, nose inside the paired bounds",
         {.le = {60, 80}, .re = {100, 80}, .no = {185, 120}, .ml = {150, 160}, .mr = {120, 160}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::_sure(c.f.row()), c.want) << c.what;
}
