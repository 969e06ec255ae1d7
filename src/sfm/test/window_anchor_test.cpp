// The live window's anchor on a simulated flight: a window whose frame
// drifts a little with every frame, as a chain of image pairs does, fed the
// settled frames' recorded positions. The corrections keep every frame on
// its record within the record's accuracy, and no frame's correction is
// larger than neighbouring images can tell.
#include "sfm/window_anchor.h"

#include "testsupport/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

namespace {

using sfm::WindowAnchor;
using sfm::WindowCorrection;

// A similarity x -> R x * scale + t of the window's coordinates into the local frame.
struct Similarity {
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 0};
    double scale = 1.0;
    cv::Vec3d operator()(const cv::Vec3d& x) const { return scale * (R * x) + t; }
    Similarity inverse() const { return {R.t(), -(R.t() * t) / scale, 1.0 / scale}; }
    Similarity after(const Similarity& first) const { return {R * first.R, scale * (R * first.t) + t, scale * first.scale}; }
};

Similarity asSimilarity(const WindowCorrection& c) {
    return {c.turn, c.about + c.shift - c.scale * (c.turn * c.about), c.scale};
}

Similarity turnAbout(const cv::Vec3d& axisAngle, const cv::Vec3d& about) {
    Similarity s;
    cv::Rodrigues(axisAngle, s.R);
    s.t = about - s.R * about;
    return s;
}

double angleOf(const cv::Matx33d& R) {
    cv::Vec3d v;
    cv::Rodrigues(R, v);
    return cv::norm(v);
}

struct Flight {
    double horizontal = 0.02, vertical = 0.05;  // the records' accuracy (and noise)
    double tiltPerFrame = 2e-5;                 // the window turns about the east axis by this every frame
    double drift = 1e-5;                        // and at random by this
    cv::Vec3d shiftPerFrame{0.0, 0.01, 0.0};    // and shifts by this (metres)
    int outlierAt = -1;                         // a record 30 m off
    // A record whose numbers no filter can take: deviations of 1e200 (whose
    // squares are infinite), or a position of 1e308.
    int absurdAt = -1;
    bool absurdPosition = false;
    bool anchored = true;
};

struct Outcome {
    double worstHorizontal = 0.0, worstVertical = 0.0;  // of the frames handed on, against the truth
    double worstTurn = 0.0, lastTurn = 0.0;             // radians
    double worstStepTurn = 0.0, worstStepShift = 0.0;   // the correction of one frame
    bool finite = true;                                 // every correction and the pending shift
};

bool finite(const WindowCorrection& c, const WindowAnchor& anchor) {
    bool ok = std::isfinite(c.scale);
    for (int k = 0; k < 9; ++k) ok = ok && std::isfinite(c.turn.val[k]);
    for (int k = 0; k < 3; ++k)
        ok = ok && std::isfinite(c.shift[k]) && std::isfinite(c.about[k]) && std::isfinite(anchor.pendingShift()[k]) &&
             std::isfinite(anchor.pendingTurn()[k]);
    return ok;
}

// 13 strips of 12 frames 24 m apart, the strips 51.2 m apart, 100 m up;
// from frame 2 on (the release) each frame is settled, corrected and handed on.
Outcome fly(const Flight& f) {
    std::mt19937 rng(11);
    std::normal_distribution<double> unit(0.0, 1.0);
    std::vector<cv::Vec3d> truth;
    for (int s = 0; s < 13; ++s)
        for (int i = 0; i < 12; ++i) {
            const int k = s % 2 == 0 ? i : 11 - i;
            truth.emplace_back(24.0 * k - 132.0, 51.2 * s - 307.2, 100.0);
        }
    const cv::Vec3d sigma(f.horizontal, f.horizontal, f.vertical);
    auto recorded = [&](size_t i) {
        cv::Vec3d g = truth[i];
        for (int k = 0; k < 3; ++k) g[k] += sigma[k] * unit(rng);
        if (static_cast<int>(i) == f.outlierAt) g += cv::Vec3d(0, 0, 30.0);
        return g;
    };
    // The window's coordinates into the local frame: it starts on it.
    Similarity window;
    WindowAnchor anchor;
    std::vector<WindowAnchor::Sample> held;
    // What frame i's record tells: a stated attitude that agrees with the truth.
    auto sample = [&](size_t i, const cv::Vec3d& centre) {
        WindowAnchor::Sample s{centre, recorded(i), sigma, {0, 0, 0}, 0.0};
        if (static_cast<int>(i) == f.absurdAt) {
            if (f.absurdPosition) {
                s.gps = cv::Vec3d(1e308, 0, 0);
            } else {
                s.gpsSigma = cv::Vec3d(0.02, 1e200, 0.05);
                s.turnSigma = 1e200;
            }
        }
        return s;
    };
    for (size_t i = 0; i < 2; ++i) held.push_back(sample(i, window.inverse()(truth[i])));
    anchor.start(held);
    Outcome out;
    for (size_t i = 2; i < truth.size(); ++i) {
        // The new frame joins the window through its images: the window's
        // frame turns a little about it.
        const cv::Vec3d drift(f.tiltPerFrame + f.drift * unit(rng), f.drift * unit(rng), f.drift * unit(rng));
        window = window.after(turnAbout(-drift, window.inverse()(truth[i])));
        window.t -= f.shiftPerFrame + 0.5 * cv::norm(f.shiftPerFrame) * cv::Vec3d(unit(rng), unit(rng), unit(rng));
        const cv::Vec3d centre = window.inverse()(truth[i]);
        const WindowCorrection c = anchor.settle(sample(i, centre));
        out.finite = out.finite && finite(c, anchor);
        cv::Vec3d turn;
        cv::Rodrigues(c.turn, turn);
        out.worstStepTurn = std::max(out.worstStepTurn, cv::norm(turn));
        out.worstStepShift = std::max(out.worstStepShift, cv::norm(c.shift));
        // Applied to the window, its coordinates change.
        if (f.anchored) window = window.after(asSimilarity(c).inverse());
        const cv::Vec3d handedOn = f.anchored ? c.point(centre) : centre;
        const cv::Vec3d error = handedOn - truth[i];
        out.worstHorizontal = std::max(out.worstHorizontal, std::hypot(error[0], error[1]));
        out.worstVertical = std::max(out.worstVertical, std::abs(error[2]));
        out.lastTurn = angleOf(window.R);
        out.worstTurn = std::max(out.worstTurn, out.lastTurn);
    }
    return out;
}

TEST(WindowAnchor, KeepsADriftingWindowOnItsRecords) {
    struct Case {
        const char* name;
        Flight flight;
        double horizontal, vertical, turn;  // bounds of the frames handed on
    };
    Flight rtk;
    Flight metres;
    metres.horizontal = 2.0;
    metres.vertical = 3.0;
    Flight outlier;
    outlier.outlierAt = 40;
    Flight absurdSigma, absurdHeld, absurdPosition;
    absurdSigma.absurdAt = 30;
    absurdHeld.absurdAt = 1;
    absurdPosition.absurdAt = 30;
    absurdPosition.absurdPosition = true;
    const Case cases[] = {
        // Three and a half standard deviations of the records (a distance
        // in the plane), three in height; the tilt that 5 cm tell over the
        // strips' spacing.
        {"records of centimetres", rtk, 0.07, 0.15, 1.5e-3},
        // The records tell the tilt only over many strips: the window's
        // own, to a few milliradians, holds it meanwhile.
        {"records of metres", metres, 2.0, 3.0, 8e-3},
        {"one record 30 m off", outlier, 0.07, 0.15, 1.5e-3},
        // Such a record is no measurement; the others keep the window.
        {"one record stating 1e200", absurdSigma, 0.07, 0.15, 1.5e-3},
        {"one held record stating 1e200", absurdHeld, 0.07, 0.15, 1.5e-3},
        {"one record at 1e308 m", absurdPosition, 0.07, 0.15, 1.5e-3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome anchored = fly(c.flight);
        EXPECT_TRUE(anchored.finite);
        EXPECT_LT(anchored.worstHorizontal, c.horizontal);
        EXPECT_LT(anchored.worstVertical, c.vertical);
        EXPECT_LT(anchored.worstTurn, c.turn);
        EXPECT_LE(anchored.worstStepTurn, WindowAnchor::kMaxTurn * (1 + 1e-6));
        EXPECT_LE(anchored.worstStepShift, WindowAnchor::kMaxShift * (1 + 1e-6));
    }
    // Left alone, the same window drifts off its records.
    Flight loose = rtk;
    loose.anchored = false;
    const Outcome drifting = fly(loose);
    EXPECT_GT(drifting.lastTurn, 2e-3);
    EXPECT_GT(drifting.worstVertical, 0.5);
}

// A level flight along east, 24 m apart, 100 m up, whose window lies 0.5 m
// south of and 0.2 m below its records (stated to 2 and 5 cm), each frame's
// gimbal stating the turn of 1e-4 rad about north that the window lacks
// (to 1 mrad). The first two are held at the start.
std::vector<WindowAnchor::Sample> levelFlight(size_t frames) {
    std::vector<WindowAnchor::Sample> out;
    for (size_t i = 0; i < frames; ++i) {
        WindowAnchor::Sample s;
        s.centre = cv::Vec3d(24.0 * static_cast<double>(i), 0.0, 100.0);
        s.gps = s.centre + cv::Vec3d(0.0, 0.5, 0.2);
        s.gpsSigma = cv::Vec3d(0.02, 0.02, 0.05);
        s.turn = cv::Vec3d(0.0, 1e-4, 0.0);
        s.turnSigma = 1e-3;
        out.push_back(s);
    }
    return out;
}

// The corrections of the frames after the two held.
std::vector<WindowCorrection> settleFlight(const std::vector<WindowAnchor::Sample>& samples) {
    WindowAnchor anchor;
    anchor.start({samples[0], samples[1]});
    std::vector<WindowCorrection> out;
    for (size_t i = 2; i < samples.size(); ++i) {
        out.push_back(anchor.settle(samples[i]));
        EXPECT_TRUE(finite(out.back(), anchor)) << "frame " << i;
    }
    return out;
}

bool isIdentity(const WindowCorrection& c) {
    return c.turn == cv::Matx33d::eye() && c.shift == cv::Vec3d(0, 0, 0) && c.scale == 1.0;
}

bool sameCorrection(const WindowCorrection& a, const WindowCorrection& b) {
    return a.turn == b.turn && a.shift == b.shift && a.scale == b.scale && a.about == b.about;
}

// What the anchor cannot take leaves the window as it is, and never reaches
// a correction: a start it cannot make (a held centre that is not a
// number, a held deviation whose inverse square is infinite) leaves every
// frame uncorrected, with one WARNING; a settled centre that is not a number
// leaves that frame uncorrected and the next ones as the records tell. A
// deviation whose square is infinite is no measurement, as one of 0: the
// corrections are the same, and nothing is said.
TEST(WindowAnchor, WhatItCannotTakeLeavesTheWindowAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string noStart = "The live window's anchor could not start: the window keeps its frame.";
    const std::vector<WindowAnchor::Sample> flight = levelFlight(12);
    const std::vector<WindowCorrection> clean = settleFlight(flight);
    ASSERT_FALSE(isIdentity(clean.front()));
    {
        SCOPED_TRACE("no start");
        std::vector<WindowAnchor::Sample> lostCentre = flight, tinySigma = flight;
        lostCentre[1].centre = cv::Vec3d(nan, 0.0, 100.0);
        tinySigma[0].gpsSigma[1] = 1e-160;  // its square is above 0, its inverse square infinite
        for (const auto& samples : {lostCentre, tinySigma}) {
            testsupport::CapturedLog log;
            for (const WindowCorrection& c : settleFlight(samples)) EXPECT_TRUE(isIdentity(c));
            EXPECT_EQ(log.texts(fw::kWarning), std::vector<std::string>{noStart});
        }
    }
    {
        SCOPED_TRACE("a settled centre that is not a number");
        std::vector<WindowAnchor::Sample> samples = flight;
        samples[5].centre = cv::Vec3d(0.0, nan, 100.0);
        testsupport::CapturedLog log;
        const std::vector<WindowCorrection> out = settleFlight(samples);
        EXPECT_TRUE(isIdentity(out[3]));
        for (size_t k = 4; k < out.size(); ++k) EXPECT_FALSE(isIdentity(out[k])) << k;
        EXPECT_TRUE(log.texts(fw::kWarning).empty());
    }
    {
        SCOPED_TRACE("deviations whose square is infinite");
        std::vector<WindowAnchor::Sample> absurd = flight, none = flight;
        absurd[6].gpsSigma[2] = 1e200;
        absurd[6].turnSigma = 1e200;
        none[6].gpsSigma = cv::Vec3d(0, 0, 0);
        none[6].turnSigma = 0.0;
        testsupport::CapturedLog log;
        const std::vector<WindowCorrection> out = settleFlight(absurd), withNone = settleFlight(none);
        ASSERT_EQ(out.size(), withNone.size());
        for (size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(sameCorrection(out[k], withNone[k])) << k;
        EXPECT_TRUE(log.texts(fw::kWarning).empty());
    }
}

}  // namespace
