/*
 * Bundle-adjusts a block of frames, cameras and tracks with Ceres and supplies the projection and
 * triangulation helpers that share its camera model. adjustBlock calls solve twice: first with a
 * loose Huber threshold, then with the set one, dropping observations that reproject too far after
 * each pass, and it reports the RMS over what is left. solve makes one reprojection residual per
 * observation that projects in front of its camera. These residuals tie each frame's angle-axis
 * rotation and centre, the track's point and the camera's five refined intrinsics together as
 * shared parameter blocks, and priors on position, step, attitude or view and intrinsics are added
 * on top. distortedPixel is used both by the cost and by projectPoint, so residuals, outlier
 * errors and reports all measure the same thing.
 */
#include "sfm/block_adjuster.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <opencv2/calib3d.hpp>

namespace sfm {
namespace {

// A GPS position (or a step between two) this many standard deviations off
// the images' block counts less and less: one wrong fix does not bend the
// block.
constexpr double kGpsLossSigmas = 3.0;

// Distorted pixel of a camera-frame point, with the camera's refined part in intrinsics.
template <typename T>
void distortedPixel(const T* intrinsics, double aspect, double p1, double p2, double k3, const T* pc, T* uv) {
    // Intrinsics are laid out as focal, cx, cy, k1, k2; aspect, the tangential terms and k3 come
    // in as plain numbers. Example: x = 0.1, y = 0 and k1 = 0.1 with the rest zero give r2 = 0.01,
    // radial = 1.001 and xd = 0.1001; with focal 1000 and cx 500 that makes u = 600.1.
    const T x = pc[0] / pc[2], y = pc[1] / pc[2];
    const T r2 = x * x + y * y;
    const T radial = T(1.0) + intrinsics[3] * r2 + intrinsics[4] * r2 * r2 + T(k3) * r2 * r2 * r2;
    const T xd = x * radial + T(2.0 * p1) * x * y + T(p2) * (r2 + T(2.0) * x * x);
    const T yd = y * radial + T(p1) * (r2 + T(2.0) * y * y) + T(2.0 * p2) * x * y;
    uv[0] = intrinsics[0] * xd + intrinsics[1];
    uv[1] = intrinsics[0] * T(aspect) * yd + intrinsics[2];
}

// aspect, p1, p2 and k3 are copied in when the cost is built, so the solver can only move the five
// values in the intrinsics block. Both residuals are multiplied by scale, so they come out in
// processing pixels.
struct ReprojectionCost {
    ReprojectionCost(const cv::Point2d& observed, double scale, const BlockCamera& camera)
        : u(observed.x), v(observed.y), scale(scale), aspect(camera.aspect), p1(camera.p1), p2(camera.p2), k3(camera.k3) {}

    template <typename T>
    bool operator()(const T* rotation, const T* centre, const T* point, const T* intrinsics, T* residual) const {
        const T p[3] = {point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]};
        T pc[3];
        ceres::AngleAxisRotatePoint(rotation, p, pc);
        // A point at or behind the camera makes the evaluation fail rather than divide by a depth
        // near zero. solve never starts from such a point, because it skips those observations.
        if (!(pc[2] > T(1e-6))) return false;
        T uv[2];
        distortedPixel(intrinsics, aspect, p1, p2, k3, pc, uv);
        residual[0] = (uv[0] - T(u)) * T(scale);
        residual[1] = (uv[1] - T(v)) * T(scale);
        return true;
    }

    double u, v, scale, aspect, p1, p2, k3;
};

// Each axis is whitened by its own sigma. A zero sigma would divide by zero, which is why solve
// adds this prior only when all three sigmas are positive.
struct PositionPrior {
    PositionPrior(const cv::Vec3d& gps, const cv::Vec3d& sigma) : gps(gps), sigma(sigma) {}
    template <typename T>
    bool operator()(const T* centre, T* residual) const {
        for (int k = 0; k < 3; ++k) residual[k] = (centre[k] - T(gps[k])) / T(sigma[k]);
        return true;
    }
    cv::Vec3d gps, sigma;
};

// Ties the difference between this centre and the previous frame's centre to the recorded step,
// axis by axis.
struct StepPrior {
    StepPrior(const cv::Vec3d& step, const cv::Vec3d& sigma) : step(step), sigma(sigma) {}
    template <typename T>
    bool operator()(const T* centre, const T* previous, T* residual) const {
        for (int k = 0; k < 3; ++k) residual[k] = (centre[k] - previous[k] - T(step[k])) / T(sigma[k]);
        return true;
    }
    cv::Vec3d step, sigma;
};

// Keeps the conjugate of the prior's unit quaternion. The residual is then the angle-axis of q
// times that conjugate: the turn from the prior to the current rotation, zero when they agree,
// divided by sigma.
struct AttitudePrior {
    AttitudePrior(const cv::Vec3d& attitude, double sigma) : sigma(sigma) {
        const double aa[3] = {attitude[0], attitude[1], attitude[2]};
        double q[4];
        ceres::AngleAxisToQuaternion(aa, q);
        inverse[0] = q[0];
        inverse[1] = -q[1];
        inverse[2] = -q[2];
        inverse[3] = -q[3];
    }
    template <typename T>
    bool operator()(const T* rotation, T* residual) const {
        T q[4], difference[4];
        ceres::AngleAxisToQuaternion(rotation, q);
        const T prior[4] = {T(inverse[0]), T(inverse[1]), T(inverse[2]), T(inverse[3])};
        ceres::QuaternionProduct(q, prior, difference);
        ceres::QuaternionToAngleAxis(difference, residual);
        for (int k = 0; k < 3; ++k) residual[k] /= T(sigma);
        return true;
    }
    double inverse[4];
    double sigma;
};

// The viewing direction (the camera's z axis in the world) of a rotation.
struct ViewPrior {
    // Row 2 of the world-to-camera matrix is the camera's z axis in world coordinates. Only this
    // axis is held, so the turn about the viewing direction stays free.
    ViewPrior(const cv::Vec3d& attitude, double sigma) : sigma(sigma) {
        cv::Matx33d R;
        cv::Rodrigues(attitude, R);
        for (int k = 0; k < 3; ++k) view[k] = R(2, k);
    }
    template <typename T>
    bool operator()(const T* rotation, T* residual) const {
        // A negated angle-axis is the inverse rotation, so this maps the camera's z axis into the
        // world for the current estimate and compares it with the stored one.
        const T inverse[3] = {-rotation[0], -rotation[1], -rotation[2]};
        const T z[3] = {T(0.0), T(0.0), T(1.0)};
        T v[3];
        ceres::AngleAxisRotatePoint(inverse, z, v);
        for (int k = 0; k < 3; ++k) residual[k] = (v[k] - T(view[k])) / T(sigma);
        return true;
    }
    double view[3];
    double sigma;
};

// Pulls all five refined values toward the recorded ones that fromParameters copied into prior.
struct IntrinsicsPrior {
    explicit IntrinsicsPrior(const BlockCamera& camera) {
        for (int k = 0; k < 5; ++k) prior[k] = camera.prior[k];
        // The intrinsics are refined only where the points show relief (over
        // flat ground seen straight down they are held): the focal length
        // may then move by several per cent, the principal point by a per
        // cent of the picture, the radial terms as far as a lens bends
        // (k1 of a few hundredths).
        sigma[0] = 0.05 * camera.prior[0];
        // Example: a recorded focal length of 3000 gives a focal sigma of 150, and a
        // 4000-pixel-wide picture gives a principal-point sigma of 40.
        sigma[1] = sigma[2] = 0.01 * std::max(camera.width, camera.height);
        sigma[3] = 0.1;
        sigma[4] = 0.05;
    }
    template <typename T>
    bool operator()(const T* values, T* residual) const {
        for (int k = 0; k < 5; ++k) residual[k] = (values[k] - T(prior[k])) / T(sigma[k]);
        return true;
    }
    double prior[5], sigma[5];
};

struct Residual {
    size_t track, observation;
    ceres::ResidualBlockId id;
};

// Returns 1e9 for a point that does not project in front of the camera, so dropOutliers always
// removes that observation. The error is scaled by pixelScale to match the units of the residuals.
double observationError(const std::vector<BlockFrame>& frames, const std::vector<BlockCamera>& cameras,
                        const BlockTrack& track, const BlockObservation& o) {
    const BlockFrame& f = frames[static_cast<size_t>(o.frame)];
    cv::Point2d pixel;
    if (!projectPoint(cameras[static_cast<size_t>(f.camera)], f, track.point, pixel)) return 1e9;
    return cv::norm(pixel - o.pixel) * f.pixelScale;
}

// Observations beyond limit go; a track with fewer than two left is no longer used.
void dropOutliers(const std::vector<BlockFrame>& frames, const std::vector<BlockCamera>& cameras,
                  std::vector<BlockTrack>& tracks, double limit) {
    for (BlockTrack& t : tracks) {
        if (!t.valid) continue;
        auto& obs = t.observations;
        // Erases in place the observations whose error exceeds limit.
        obs.erase(std::remove_if(obs.begin(), obs.end(),
                                 [&](const BlockObservation& o) { return observationError(frames, cameras, t, o) > limit; }),
                  obs.end());
        // Invalid tracks are skipped by later solves, by dropOutliers and by the RMS in
        // adjustBlock.
        if (obs.size() < 2) t.valid = false;
    }
}

// Asks after every iteration whether the adjustment may go on.
class GoOnCallback : public ceres::IterationCallback {
public:
    explicit GoOnCallback(const std::function<bool()>& goOn) : goOn_(goOn) {}
    // SOLVER_ABORT ends the solve as a user failure, which IsSolutionUsable reports as not usable.
    ceres::CallbackReturnType operator()(const ceres::IterationSummary&) override {
        return goOn_() ? ceres::SOLVER_CONTINUE : ceres::SOLVER_ABORT;
    }

private:
    // Holds a reference, so the function in AdjustSettings has to outlive the solve; solve uses it
    // only inside its own call.
    const std::function<bool()>& goOn_;
};

// The parameter blocks are raw pointers into frames, cameras and tracks, so none of these vectors
// may reallocate while the solve runs. usedIterations is added to, not overwritten, so it counts
// across both passes.
bool solve(std::vector<BlockFrame>& frames, std::vector<BlockCamera>& cameras, std::vector<BlockTrack>& tracks,
           double huber, const AdjustSettings& s, int& usedIterations) {
    ceres::Problem problem;
    std::vector<bool> used(frames.size(), false);
    std::vector<bool> cameraUsed(cameras.size(), false);
    int residuals = 0;
    for (BlockTrack& t : tracks) {
        if (!t.valid || t.observations.size() < 2) continue;
        for (const BlockObservation& o : t.observations) {
            BlockFrame& f = frames[static_cast<size_t>(o.frame)];
            BlockCamera& c = cameras[static_cast<size_t>(f.camera)];
            // A point behind the camera at the start would fail the first evaluation.
            cv::Point2d pixel;
            // Skipped one observation at a time, so a track may end up with fewer residuals than
            // observations.
            if (!projectPoint(c, f, t.point, pixel)) continue;
            auto* cost = new ceres::AutoDiffCostFunction<ReprojectionCost, 2, 3, 3, 3, 5>(
                new ReprojectionCost(o.pixel, f.pixelScale, c));
            problem.AddResidualBlock(cost, new ceres::HuberLoss(huber), f.rotation.val, f.centre.val, t.point.val, c.values);
            // Only frames and cameras that got a residual are marked. The priors and constant
            // settings below touch only those, because their parameter blocks must already be in
            // the problem.
            used[static_cast<size_t>(o.frame)] = true;
            cameraUsed[static_cast<size_t>(f.camera)] = true;
            ++residuals;
        }
    }
    if (residuals == 0) return false;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!used[i]) continue;
        BlockFrame& f = frames[i];
        // A fixed frame keeps its pose and takes no priors.
        if (f.fixed) {
            problem.SetParameterBlockConstant(f.rotation.val);
            problem.SetParameterBlockConstant(f.centre.val);
            continue;
        }
        // The Cauchy loss with scale 3 lets a GPS fix about three sigmas off pull less and less.
        if (f.gpsSigma[0] > 0 && f.gpsSigma[1] > 0 && f.gpsSigma[2] > 0)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PositionPrior, 3, 3>(new PositionPrior(f.gps, f.gpsSigma)),
                                     new ceres::CauchyLoss(kGpsLossSigmas), f.centre.val);
        // The previous frame must be in the problem too, since its centre is the second block of
        // this residual. stepGivesWay chooses between a Cauchy loss and a plain squared one.
        if (f.previous >= 0 && static_cast<size_t>(f.previous) < frames.size() && used[static_cast<size_t>(f.previous)] &&
            f.stepSigma[0] > 0 && f.stepSigma[1] > 0 && f.stepSigma[2] > 0)
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<StepPrior, 3, 3, 3>(new StepPrior(f.step, f.stepSigma)),
                f.stepGivesWay ? new ceres::CauchyLoss(kGpsLossSigmas) : nullptr, f.centre.val,
                frames[static_cast<size_t>(f.previous)].centre.val);
        // viewOnly holds only the viewing direction; otherwise the whole attitude is held.
        if (f.attitudePrior && f.attitudeSigma > 0 && f.viewOnly)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ViewPrior, 3, 3>(new ViewPrior(f.attitude, f.attitudeSigma)),
                                     nullptr, f.rotation.val);
        else if (f.attitudePrior && f.attitudeSigma > 0)
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<AttitudePrior, 3, 3>(new AttitudePrior(f.attitude, f.attitudeSigma)), nullptr,
                f.rotation.val);
    }
    for (size_t k = 0; k < cameras.size(); ++k) {
        if (!cameraUsed[k]) continue;
        BlockCamera& c = cameras[k];
        // Cameras that are not refined keep all five values.
        if (!c.refine) {
            problem.SetParameterBlockConstant(c.values);
        } else {
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<IntrinsicsPrior, 5, 5>(new IntrinsicsPrior(c)), nullptr,
                                     c.values);
            std::vector<int> held;
            for (int i = 0; i < 5; ++i)
                if (c.hold[i]) held.push_back(i);
            // With all five held the block is made constant. With only some held, the
            // SubsetManifold keeps those indices where they are while the rest move under the
            // prior.
            if (held.size() == 5)
                problem.SetParameterBlockConstant(c.values);
            else if (!held.empty())
                problem.SetManifold(c.values, new ceres::SubsetManifold(5, held));
        }
    }

    ceres::Solver::Options options;
    // The reduced camera system of up to a hundred frames is small: dense,
    // it costs less than a sparse factorisation, whose OpenMP threads also
    // spin on every core between the iterations.
    const auto frameCount = std::count(used.begin(), used.end(), true);
    // Example: with denseFrames at 100, 150 used frames go sparse only when SuiteSparse is built
    // in; otherwise the solve stays dense.
    const bool sparse = frameCount > s.denseFrames && ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE);
    options.linear_solver_type = sparse ? ceres::SPARSE_SCHUR : ceres::DENSE_SCHUR;
    options.max_num_iterations = s.maxIterations;
    options.num_threads = std::max(1, s.threads);
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.function_tolerance = 1e-10;
    options.parameter_tolerance = 1e-12;
    options.gradient_tolerance = 1e-14;
    GoOnCallback asked(s.goOn);
    // The callback is a local, so its pointer stays valid for the length of Solve. It is added
    // only when goOn is set.
    if (s.goOn) options.callbacks.push_back(&asked);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    usedIterations += static_cast<int>(summary.iterations.size());
    return summary.IsSolutionUsable();
}

}  // namespace

// Parameter layout: width, height, fx, fy, cx, cy, k1, k2, p1, p2, k3. Missing entries read as 0.
// aspect is fy/fx, or 1 when fx is zero; for example fx 3000 and fy 3030 give 1.01. prior keeps
// the starting five values.
BlockCamera BlockCamera::fromParameters(const std::vector<double>& p, bool refine) {
    BlockCamera c;
    auto at = [&](size_t i) { return i < p.size() ? p[i] : 0.0; };
    c.width = at(0);
    c.height = at(1);
    c.values[0] = at(2);
    c.aspect = at(2) != 0.0 ? at(3) / at(2) : 1.0;
    c.values[1] = at(4);
    c.values[2] = at(5);
    c.values[3] = at(6);
    c.values[4] = at(7);
    c.p1 = at(8);
    c.p2 = at(9);
    c.k3 = at(10);
    c.refine = refine;
    std::copy(c.values, c.values + 5, c.prior);
    return c;
}

std::vector<double> BlockCamera::parameters() const {
    // Inverse of fromParameters: fy is rebuilt as focal times aspect.
    return {width, height, values[0], values[0] * aspect, values[1], values[2], values[3], values[4], p1, p2, k3};
}

// rotation holds the world-to-camera rotation as an angle-axis vector.
cv::Matx33d BlockFrame::worldToCamera() const {
    cv::Matx33d R;
    cv::Rodrigues(rotation, R);
    return R;
}

void BlockFrame::setWorldToCamera(const cv::Matx33d& R) { cv::Rodrigues(R, rotation); }

// Uses the same model as ReprojectionCost, in doubles. It fails at depths of 1e-6 or less.
bool projectPoint(const BlockCamera& camera, const BlockFrame& frame, const cv::Vec3d& point, cv::Point2d& pixel) {
    const double p[3] = {point[0] - frame.centre[0], point[1] - frame.centre[1], point[2] - frame.centre[2]};
    double pc[3];
    ceres::AngleAxisRotatePoint(frame.rotation.val, p, pc);
    if (!(pc[2] > 1e-6)) return false;
    double uv[2];
    distortedPixel(camera.values, camera.aspect, camera.p1, camera.p2, camera.k3, pc, uv);
    pixel = {uv[0], uv[1]};
    return true;
}

// Turns a ray on the camera's z = 1 plane into a unit direction in world coordinates through the
// transpose, that is the camera-to-world rotation.
cv::Vec3d rayDirection(const BlockFrame& frame, const cv::Point2d& ray) {
    const cv::Vec3d d = frame.worldToCamera().t() * cv::Vec3d(ray.x, ray.y, 1.0);
    return d / cv::norm(d);
}

bool raysApart(const std::vector<cv::Vec3d>& directions, double minAngle) {
    double widest = 0.0;
    for (size_t i = 0; i < directions.size(); ++i)
        for (size_t j = i + 1; j < directions.size(); ++j) widest = std::max(widest, cv::norm(directions[i].cross(directions[j])));
    return widest >= std::sin(minAngle);
}

// Finds the point that minimises the summed squared perpendicular distances to the rays. Each
// projector I − ddᵀ adds (I − ddᵀ)(X − c) = 0 to the normal equations A X = b.
bool triangulateRays(const std::vector<BlockFrame>& frames, const std::vector<BlockObservation>& observations,
                     const std::vector<cv::Point2d>& rays, cv::Vec3d& point, double minAngle) {
    // It needs at least two rays, one per observation.
    if (observations.size() < 2 || rays.size() != observations.size()) return false;
    cv::Matx33d A = cv::Matx33d::zeros();
    cv::Vec3d b(0, 0, 0);
    std::vector<cv::Vec3d> directions;
    for (size_t k = 0; k < observations.size(); ++k) {
        const BlockFrame& f = frames[static_cast<size_t>(observations[k].frame)];
        const cv::Vec3d d = rayDirection(f, rays[k]);
        directions.push_back(d);
        const cv::Matx33d P = cv::Matx33d::eye() - d * d.t();
        A += P;
        b += P * f.centre;
    }
    if (!raysApart(directions, minAngle)) return false;
    // A is nearly singular when the rays are close to parallel.
    if (std::abs(cv::determinant(A)) < 1e-12) return false;
    // A is a sum of positive semidefinite projectors and is positive definite once two rays
    // differ, so Cholesky applies.
    const cv::Vec3d X = A.solve(b, cv::DECOMP_CHOLESKY);
    for (size_t k = 0; k < observations.size(); ++k) {
        const BlockFrame& f = frames[static_cast<size_t>(observations[k].frame)];
        // The point has to lie ahead along every ray, not behind any camera.
        if ((X - f.centre).dot(directions[k]) <= 0.0) return false;
    }
    point = X;
    return true;
}

AdjustReport adjustBlock(std::vector<BlockFrame>& frames, std::vector<BlockCamera>& cameras, std::vector<BlockTrack>& tracks,
                         const AdjustSettings& s) {
    // A failed first pass returns the report with only the iterations counted.
    AdjustReport report;
    // Loose first: the recorded poses may be metres and degrees off.
    if (!solve(frames, cameras, tracks, 4.0 * s.huberPixels, s, report.iterations))
        return report;
    // Example: with huberPixels 1, the loose pass uses 4 and drops errors above 4, the tight pass
    // uses 1 and then drops errors above 2.
    dropOutliers(frames, cameras, tracks, 4.0 * s.huberPixels);
    if (!solve(frames, cameras, tracks, s.huberPixels, s, report.iterations))
        return report;
    // The RMS below measures only the observations that survive this tighter cut.
    dropOutliers(frames, cameras, tracks, 2.0 * s.huberPixels);
    double sum = 0.0;
    for (const BlockTrack& t : tracks) {
        if (!t.valid) continue;
        for (const BlockObservation& o : t.observations) {
            const double e = observationError(frames, cameras, t, o);
            sum += e * e;
            ++report.observations;
        }
    }
    report.rmsPixels = report.observations > 0 ? std::sqrt(sum / report.observations) : 0.0;
    // An adjustment that keeps no observation reports RMS 0 and is not usable.
    report.usable = report.observations > 0;
    return report;
}

}  // namespace sfm
