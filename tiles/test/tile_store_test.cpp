// The folder and multi-file tile stores. Files written are checked with
// OpenCV's readers; the .tile form with the tile model's own reader.
#include "tile_store_fixtures.h"
#include "testsupport/captured_log.h"
#include "testsupport/temp_dir.h"
#include "tiles/png_codec.h"
#include "tiles/tile_manager_file_system.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using testsupport::CapturedLog;
using tiletest::makeTile;

namespace {

// Makes the parent folders first, so a test can put bytes where the store would read even if the
// store never made that folder. The write is binary and replaces any file already there; an empty
// vector leaves an empty file.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Uses OpenCV's own encoder for the given extension. A failed encode is recorded by EXPECT_TRUE
// but does not stop the test: the bytes, possibly empty, are still returned and written.
std::vector<uint8_t> encodeWith(const std::string& ext, const cv::Mat& m) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, m, bytes));
    return bytes;
}

// Turns the BGR test image into four-channel RGBA and encodes it with the project's PngCodec, the
// same encoder the store uses. The result differs from a stored tile only in what the caller
// chose, such as its size.
std::vector<uint8_t> codecPng(const cv::Mat& bgr) {
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    std::vector<uint8_t> png;
    EXPECT_TRUE(PngCodec::encodeImage(rgba.data, uint32_t(rgba.cols), uint32_t(rgba.rows), 4, png, 0));
    return png;
}

}  // namespace

TEST(FolderStore, PathsAndRoundTrip) {
    testsupport::TempDir dir;
    fw::TileManagerFileSystem<TerrainFusionMultiTile> store(dir.path());
    EXPECT_EQ(store.type(), "TileManagerFileSystem");
    // The folder store lays tiles out as zoom/x/y.tile, so key (3,5,7) maps to dir/7/3/5.tile.
    EXPECT_EQ(store.tilePath(3, 5, 7), dir.path() + "/7/3/5.tile");
    auto tile = makeTile({3, 5, 7}, 1, 2.5);

    CapturedLog log;
    // The store makes no folder.
    EXPECT_FALSE(store.SetTile(3, 5, 7, tile));
    // The error line names the key as "x,y,z".
    EXPECT_TRUE(log.contains("3,5,7", fw::kError));
    // A null tile is refused, and a refused write leaves nothing for GetTile to read.
    EXPECT_FALSE(store.SetTile(3, 5, 7, nullptr));
    EXPECT_EQ(store.GetTile(3, 5, 7), nullptr);

    fs::create_directories(dir.path() + "/7/3");
    ASSERT_TRUE(store.SetTile(3, 5, 7, tile));
    // After a successful write, no file with the ".part" suffix is left beside the tile.
    EXPECT_FALSE(fs::exists(store.tilePath(3, 5, 7) + ".part"));
    auto read = std::dynamic_pointer_cast<TerrainFusionMultiTile>(store.GetTile(3, 5, 7));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getTileKey(), (TileKey{3, 5, 7}));
    EXPECT_EQ(read->getTimestamp(), 2.5);
    EXPECT_TRUE(tiletest::sameMat(read->weight, tile->weight));
    ASSERT_EQ(read->imagePyramid.size(), 2u);
    EXPECT_TRUE(tiletest::sameMat(read->imagePyramid[1], tile->imagePyramid[1]));
    EXPECT_EQ(read->image.data, nullptr);  // the serial form holds no image
}

// Member initialisers run in declaration order, so dir is built before the three paths that read
// dir.path(). Each test gets its own temporary folder.
class MultiFileStore : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string folder = dir.path() + "/tiles";
    std::string dom = dir.path() + "/dom";
    std::string dsm = dir.path() + "/dsm";
};

TEST_F(MultiFileStore, WritesThreeFilesThatIndependentReadersRead) {
    TileManagerFileSystemMultiFile store(folder, dom, dsm);
    EXPECT_EQ(store.type(), "TileManagerFileSystemMultiFile");
    // DOM and DSM files sit in a zoom folder, named zoom_x_y. For (3,5,7) that is dom/7/7_3_5.png
    // and dsm/7/7_3_5.tiff.
    EXPECT_EQ(store.domTilePath(3, 5, 7), dom + "/7/7_3_5.png");
    EXPECT_EQ(store.dsmTilePath(3, 5, 7), dsm + "/7/7_3_5.tiff");
    auto tile = makeTile({3, 5, 7}, 4);
    ASSERT_TRUE(store.SetTile(3, 5, 7, tile));
    EXPECT_TRUE(fs::is_regular_file(folder + "/7/3/5.tile"));

    // The PNG: RGBA, colours of the image, alpha from the weight.
    const cv::Mat png = cv::imread(store.domTilePath(3, 5, 7), cv::IMREAD_UNCHANGED);
    // IMREAD_UNCHANGED keeps the alpha channel. A plain imread would return three-channel BGR, and
    // this type check would fail.
    ASSERT_EQ(png.type(), CV_8UC4);
    cv::Mat bgr, alpha;
    cv::cvtColor(png, bgr, cv::COLOR_BGRA2BGR);
    cv::extractChannel(png, alpha, 3);
    EXPECT_TRUE(tiletest::sameMat(bgr, tile->image));
    EXPECT_EQ(alpha.at<uint8_t>(10, 10), 0);     // weight 0
    EXPECT_EQ(alpha.at<uint8_t>(10, 100), 255);  // weight 200

    // The TIFF: float elevation, -1e9 where the weight is 0.
    const cv::Mat tiff = cv::imread(store.dsmTilePath(3, 5, 7), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(tiff.type(), CV_32FC1);
    // The elevation grid is 64 by 64, smaller than the colour image, so the TIFF is checked
    // against that size.
    ASSERT_EQ(tiff.size(), cv::Size(64, 64));
    EXPECT_EQ(tiff.at<float>(5, 2), -1e9f);
    EXPECT_EQ(tiff.at<float>(5, 40), cv::Mat(tile->elevation).at<float>(5, 40));

    auto read = std::dynamic_pointer_cast<TerrainFusionMultiTile>(store.GetTile(3, 5, 7));
    ASSERT_TRUE(read);
    EXPECT_TRUE(tiletest::sameMat(read->image, tile->image));
    EXPECT_TRUE(tiletest::sameMat(read->weight, tile->weight));
    // The -1e9 written where the weight is 0 comes back as it was, not masked or replaced.
    EXPECT_EQ(cv::Mat(read->elevation).at<float>(5, 2), -1000000000.0f);
    EXPECT_EQ(cv::Mat(read->elevation).at<float>(5, 40), cv::Mat(tile->elevation).at<float>(5, 40));
    EXPECT_FALSE(read->isModified());
    EXPECT_EQ(read->getTag(), 0u);
    // The whole temporary tree is walked, so a ".part" file left in any of the three folders fails
    // the test.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST_F(MultiFileStore, EmptyFoldersShareTheStoreFolder) {
    // With empty DOM and DSM folders, the PNG and TIFF go in the store folder's zoom folder,
    // beside the x/y.tile tree. The next lines check this with key (1,2,3).
    TileManagerFileSystemMultiFile store(folder, "", "");
    ASSERT_TRUE(store.SetTile(1, 2, 3, makeTile({1, 2, 3}, 1)));
    EXPECT_TRUE(fs::is_regular_file(folder + "/3/1/2.tile"));
    EXPECT_TRUE(fs::is_regular_file(folder + "/3/3_1_2.png"));
    EXPECT_TRUE(fs::is_regular_file(folder + "/3/3_1_2.tiff"));
}

TEST_F(MultiFileStore, TileWithoutImagesWritesOnlyItsSerialForm) {
    TileManagerFileSystemMultiFile store(folder, dom, dsm);
    // A default-built tile has no image or elevation. The write still succeeds, but only the .tile
    // file is made.
    auto tile = std::make_shared<TerrainFusionMultiTile>();
    EXPECT_TRUE(store.SetTile(1, 1, 1, tile));
    EXPECT_TRUE(fs::is_regular_file(store.tilePath(1, 1, 1)));
    EXPECT_FALSE(fs::exists(store.domTilePath(1, 1, 1)));
    EXPECT_FALSE(fs::exists(store.dsmTilePath(1, 1, 1)));
    // Without its images the tile cannot be read back.
    EXPECT_EQ(store.GetTile(1, 1, 1), nullptr);
}

// What makes a stored tile absent, and whether a WARNING says so.
TEST_F(MultiFileStore, DamagedOrMissingFilesMakeTheTileAbsent) {
    // warns says whether the failed read logs a warning naming the key. In the cases below,
    // missing or empty files give a silent absence, while files that exist but do not match the
    // tile give a warning.
    struct Case {
        const char* name;
        std::function<void(TileManagerFileSystemMultiFile&)> damage;
        bool warns;
    } cases[] = {
        {"TIFF missing", [](TileManagerFileSystemMultiFile& s) { fs::remove(s.dsmTilePath(2, 2, 4)); }, false},
        {"PNG missing", [](TileManagerFileSystemMultiFile& s) { fs::remove(s.domTilePath(2, 2, 4)); }, false},
        {".tile empty", [](TileManagerFileSystemMultiFile& s) { writeBytes(s.tilePath(2, 2, 4), {}); }, false},
        {"TIFF empty", [](TileManagerFileSystemMultiFile& s) { writeBytes(s.dsmTilePath(2, 2, 4), {}); }, false},
        {"PNG of another encoder",
         [](TileManagerFileSystemMultiFile& s) {
             // A PNG from OpenCV's encoder rather than the store's codec.
             writeBytes(s.domTilePath(2, 2, 4), encodeWith(".png", tiletest::orthoImage(1)));
         },
         true},
        {"PNG of another size",
         [](TileManagerFileSystemMultiFile& s) {
             // A PNG from the store's own codec but of a different size, so only the size is at
             // fault.
             writeBytes(s.domTilePath(2, 2, 4), codecPng(tiletest::orthoImage(1, 128)));
         },
         true},
        {"TIFF of another size",
         [](TileManagerFileSystemMultiFile& s) {
             // A float TIFF of 32 rows by 64 columns instead of 64 by 64.
             writeBytes(s.dsmTilePath(2, 2, 4), encodeWith(".tiff", cv::Mat(32, 64, CV_32FC1, cv::Scalar(1))));
         },
         true},
        {"TIFF of another type",
         [](TileManagerFileSystemMultiFile& s) {
             // The right size but 8-bit instead of float.
             writeBytes(s.dsmTilePath(2, 2, 4), encodeWith(".tiff", cv::Mat(64, 64, CV_8UC1, cv::Scalar(1))));
         },
         true},
        {"TIFF that does not decode",
         [](TileManagerFileSystemMultiFile& s) { writeBytes(s.dsmTilePath(2, 2, 4), {'I', 'I', 42, 0, 8, 0, 0, 0}); },
         true},
    };
    // Each case gets a fresh folder, so damage from one case cannot carry into the next. The first
    // GetTile proves the tile was readable, so the later absence comes from the damage alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        TileManagerFileSystemMultiFile store(d.path(), "", "");
        ASSERT_TRUE(store.SetTile(2, 2, 4, makeTile({2, 2, 4}, 3)));
        ASSERT_NE(store.GetTile(2, 2, 4), nullptr);
        c.damage(store);
        // The log is captured only after the write and the first read, so the check sees only what
        // the damaged read logged.
        CapturedLog log;
        EXPECT_EQ(store.GetTile(2, 2, 4), nullptr);
        EXPECT_EQ(log.contains("2,2,4", fw::kWarning), c.warns);
    }
}

TEST_F(MultiFileStore, PyramidLevelOfAnotherShapeMakesTheTileAbsent) {
    TileManagerFileSystemMultiFile store(folder, dom, dsm);
    auto tile = makeTile({0, 0, 2}, 1);
    // Level 1 of the weight pyramid gets a shape unlike that level in the other pyramids. The
    // write accepts it; the read rejects the tile and names the level.
    tile->weightPyramid[1] = fw::GImage(cv::Mat(100, 128, CV_8UC1, cv::Scalar(1)));
    ASSERT_TRUE(store.SetTile(0, 0, 2, tile));
    CapturedLog log;
    EXPECT_EQ(store.GetTile(0, 0, 2), nullptr);
    EXPECT_TRUE(log.contains({"0,0,2", "pyramid level 1"}, fw::kWarning));
}

TEST_F(MultiFileStore, FailedWritesAreReportedWithTheKey) {
    TileManagerFileSystemMultiFile store(folder, dom, dsm);
    CapturedLog log;
    // A file where the DOM's zoom folder should be.
    std::ofstream(dom + "/6").put('x');
    // A regular file at dom/6 stops the zoom folder from being made. The write fails, and its
    // error names the key.
    EXPECT_FALSE(store.SetTile(9, 8, 6, makeTile({9, 8, 6}, 1)));
    EXPECT_TRUE(log.contains({"Can't write dom png file", "9,8,6"}, fw::kError));
    // Not a fused tile.
    EXPECT_FALSE(store.SetTile(1, 1, 1, std::make_shared<fw::ImageTile>()));
    // The error names the actual type it got, here ImageTile.
    EXPECT_TRUE(log.contains("Can't cast tile to TerrainFusionMultiTile: ImageTile", fw::kError));
    // An image OpenCV cannot take apart as BGR: reported, nothing thrown.
    auto odd = makeTile({1, 2, 1}, 1);
    // A two-channel float image: the store reports that it cannot encode it, and returns false
    // rather than throwing.
    odd->image = fw::GImage(cv::Mat(256, 256, CV_32FC2, cv::Scalar(1, 2)));
    EXPECT_FALSE(store.SetTile(1, 2, 1, odd));
    EXPECT_TRUE(log.contains({"Can't encode dom png file", "1,2,1"}, fw::kError));
}

TEST_F(MultiFileStore, RewriteReplacesTheFilesWhole) {
    TileManagerFileSystemMultiFile store(folder, dom, dsm);
    ASSERT_TRUE(store.SetTile(1, 1, 5, makeTile({1, 1, 5}, 1)));
    auto second = makeTile({1, 1, 5}, 2);
    // Writing the same key again replaces all of its files. The read returns the second tile's
    // image, with nothing mixed in from the first.
    ASSERT_TRUE(store.SetTile(1, 1, 5, second));
    auto read = store.GetTile(1, 1, 5);
    ASSERT_TRUE(read);
    EXPECT_TRUE(tiletest::sameMat(std::dynamic_pointer_cast<fw::ImageTile>(read)->image, second->image));
}

TEST_F(MultiFileStore, TimingReportAtDestruction) {
    {
        CapturedLog log;
        { TileManagerFileSystemMultiFile store(folder, dom, dsm); }
        EXPECT_TRUE(log.texts(fw::kInfo).empty());  // no samples, no lines
    }
    CapturedLog log;
    {
        TileManagerFileSystemMultiFile store(folder, dom, dsm);
        ASSERT_TRUE(store.SetTile(1, 1, 3, makeTile({1, 1, 3}, 1)));
        ASSERT_TRUE(store.SetTile(2, 1, 3, makeTile({2, 1, 3}, 2)));
        ASSERT_TRUE(store.GetTile(1, 1, 3));
        // Each SetTile adds one DOM write sample and the one GetTile adds one DOM read sample.
        // These samples feed the summary lines logged when the store is destroyed.
        EXPECT_EQ(store.domWriteTimes().size(), 2u);
        EXPECT_EQ(store.demWriteTimes().front().size(), 3u);
        EXPECT_EQ(store.domReadTimes().size(), 1u);
    }
    // The summary counts tiles from the samples: two writes, one read.
    EXPECT_TRUE(
        log.contains({"TileManagerFileSystemMultiFile - SetTile: dom write time: merge=", "ms, total="}, fw::kInfo));
    EXPECT_TRUE(log.contains({"TileManagerFileSystemMultiFile - SetTile: dem write time: encode=", ", write 2 tiles"},
                             fw::kInfo));
    EXPECT_TRUE(
        log.contains({"TileManagerFileSystemMultiFile - GetTile: dom read time: read=", ", read 1 tiles"}, fw::kInfo));
}

// The write check is asked before every folder and file the store makes:
// once it refuses the DOM's folder, that folder is neither made at
// construction nor made again by a later write; a refused tile is not
// written and SetTile says so by its result alone (the check's owner logs
// the refusal, once), while the paths it allows are written.
TEST_F(MultiFileStore, WriteCheckRefusalMakesNothing) {
    // asked records every path the check sees, in order. rfind(dom, 0) == 0 is a prefix test, so
    // it refuses the DOM folder and everything under it.
    std::vector<std::string> asked;
    bool refuseDom = true;
    fw::WriteCheck check = [&](const std::string& path) {
        asked.push_back(path);
        return !(refuseDom && path.rfind(dom, 0) == 0);
    };
    TileManagerFileSystemMultiFile store(folder, dom, dsm, check);
    // The constructor's refusal of the DOM folder already sets writesRefused, before any tile is
    // written.
    EXPECT_TRUE(store.writesRefused());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_directory(dsm));
    EXPECT_FALSE(fs::exists(dom));
    // The constructor asks about the store folder, the DOM folder and the DSM folder, in that
    // order.
    EXPECT_EQ(asked, (std::vector<std::string>{folder, dom, dsm}));
    CapturedLog log;
    // The .tile and the DSM are written, the DOM refused: the tile is not whole.
    EXPECT_FALSE(store.SetTile(4, 5, 6, makeTile({4, 5, 6}, 1)));
    // No error is logged: the refusal shows only in SetTile's false result.
    EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
    EXPECT_FALSE(fs::exists(dom));
    EXPECT_TRUE(fs::exists(store.tilePath(4, 5, 6)));
    EXPECT_FALSE(cv::imread(store.dsmTilePath(4, 5, 6), cv::IMREAD_UNCHANGED).empty());
    // The DSM file is the last path the check was asked about.
    EXPECT_EQ(asked.back(), store.dsmTilePath(4, 5, 6));
    // The folder store asks too: nothing written where it refuses.
    const std::string other = dir.path() + "/other";
    // A check that refuses everything. The test makes the folder itself, since the folder store
    // makes none.
    fw::TileManagerFileSystem<TerrainFusionMultiTile> plain(other, [](const std::string&) { return false; });
    fs::create_directories(other + "/1/1");
    // Nothing has been refused yet, so the flag starts false; the refused write below sets it.
    EXPECT_FALSE(plain.writesRefused());
    EXPECT_FALSE(plain.SetTile(1, 1, 1, makeTile({1, 1, 1}, 1)));
    EXPECT_TRUE(fs::is_empty(other + "/1/1"));
    EXPECT_TRUE(plain.writesRefused());
    EXPECT_TRUE(log.texts(fw::kError).empty()) << log.texts(fw::kError)[0];
    // Once it allows the DOM again, the folders are made as the files are written.
    refuseDom = false;
    // With the DOM allowed again, the DOM folder never made at construction is now made as the PNG
    // is written.
    EXPECT_TRUE(store.SetTile(4, 5, 6, makeTile({4, 5, 6}, 2)));
    EXPECT_FALSE(cv::imread(store.domTilePath(4, 5, 6), cv::IMREAD_UNCHANGED).empty());
}

TEST(MultiFileStoreSetUp, FolderThatCannotBeMadeThrows) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("file")).put('x');
    // A regular file stands where a parent folder must be, so making the store folder fails. The
    // filesystem_error comes out of the constructor.
    EXPECT_THROW(TileManagerFileSystemMultiFile(dir.file("file") + "/sub", "", ""), fs::filesystem_error);
}
