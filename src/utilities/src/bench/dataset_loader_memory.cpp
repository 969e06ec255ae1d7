// Peak resident memory of a file dataset's loaders over eight 6000 x 4000
// frames of each kind of image file, against the loaders' budget: each kind
// runs in a process of its own (this program, run again), which takes the
// eight frames as the job does, dropping each frame's pixels once handed on.
//
//   dataset_loader_memory [FOLDER]   (the images are written there; default: a temporary folder)

#include "dataset/image_dataset.h"
#include "fw/image_decoding.h"
#include "testsupport/cmyk_jpeg.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kFrames = 8;

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// A survey-like picture: a gradient with some noise, of the given type.
cv::Mat picture(int type) {
    const double top = CV_MAT_DEPTH(type) == CV_16U ? 65535.0 : 255.0;
    cv::Mat ramp(kHeight, kWidth, CV_32FC1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            ramp.at<float>(y, x) = static_cast<float>(top * 0.8 * (x + y) / (kWidth + kHeight));
    cv::Mat noise(kHeight, kWidth, CV_32FC1);
    cv::randu(noise, 0.0, top * 0.1);
    cv::Mat one;
    cv::Mat(ramp + noise).convertTo(one, CV_MAT_DEPTH(type));
    std::vector<cv::Mat> channels(static_cast<size_t>(CV_MAT_CN(type)), one);
    cv::Mat image;
    cv::merge(channels, image);
    return image;
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeImage(const fs::path& path, const cv::Mat& image, const std::vector<int>& options = {}) {
    std::vector<unsigned char> bytes;
    cv::imencode(path.extension().string(), image, bytes, options);
    writeBytes(path, bytes);
}

// The child: loads the dataset's frames as the job takes them.
int load(const std::string& dataset) {
    const double base = peakMiB();
    {
        ImageDataset frames(dataset);
        while (auto frame = frames.nextFrame()) frame->setImage(fw::GImage(), 0, 0);
    }
    std::printf("%10.0f MiB\n", peakMiB() - base);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load") return load(argv[2]);
    const bool temporary = argc < 2;
    const fs::path dir = temporary ? fs::temp_directory_path() / ("loader-memory-" + std::to_string(::getpid()))
                                   : fs::path(argv[1]);
    fs::create_directories(dir);
    struct Kind {
        const char* name;
        const char* file;
        int type;
        std::vector<int> options;
    };
    const std::vector<Kind> kinds = {
        {"8-bit grey JPEG", "grey8.jpg", CV_8UC1, {}},
        {"16-bit grey PNG", "grey16.png", CV_16UC1, {}},
        {"8-bit RGB JPEG", "rgb8.jpg", CV_8UC3, {}},
        {"8-bit RGB progressive JPEG", "rgb8p.jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"16-bit RGB PNG", "rgb16.png", CV_16UC3, {}},
        {"16-bit RGBA PNG", "rgba16.png", CV_16UC4, {}},
        {"CMYK JPEG", "cmyk.jpg", CV_8UC4, {}},
    };
    // The budget holds what is reserved for the frames not yet handed on; the
    // frame the job waits for is loaded beside them, whatever they hold.
    std::printf("%d frames of %d x %d pixels a kind; the loaders' budget %lld MiB, and the frame waited for\n", kFrames,
                kWidth, kHeight, static_cast<long long>(ImageDataset::kPrefetchBytes >> 20));
    std::printf("%-28s %10s %14s %10s %14s\n", "kind", "file", "reserved/frame", "bound", "loaders' peak");
    for (const Kind& kind : kinds) {
        const fs::path image = dir / kind.file;
        if (std::string(kind.name) == "CMYK JPEG")
            {
                const std::string jpeg = testsupport::cmykJpeg(picture(kind.type));
                writeBytes(image, std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
            }
        else
            writeImage(image, picture(kind.type), kind.options);
        std::string bytes(fs::file_size(image), '\0');
        std::ifstream(image, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const int64_t reserved = static_cast<int64_t>(bytes.size()) + readImageHeader(bytes).decodingBytes();
        // Eight records of the one file: each frame reads and decodes it anew.
        const fs::path dataset = dir / (std::string(kind.file) + ".json");
        {
            std::ofstream out(dataset);
            out << "[";
            for (int i = 0; i < kFrames; ++i)
                out << (i ? "," : "") << "{\"uri\":\"" << image.string()
                    << "\",\"gps\":{\"longitude\":113.9,\"latitude\":22.5,\"altitude\":100},"
                    << "\"calibration\":{\"width\":6000,\"height\":4000,\"fx\":5000,\"fy\":5000,\"cx\":3000,\"cy\":"
                       "2000}}";
            out << "]";
        }
        std::printf("%-28s %6.0f MiB %10.0f MiB %6.0f MiB ", kind.name, bytes.size() / 1048576.0, reserved / 1048576.0,
                    static_cast<double>(ImageDataset::kPrefetchBytes + reserved) / 1048576.0);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", argv[0], "--load", dataset.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("(the loading process failed)\n");
        fs::remove(image);
        fs::remove(dataset);
    }
    if (temporary) fs::remove_all(dir);
    return 0;
}
