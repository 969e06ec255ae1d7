/*
 * Unit tests for inputStruct, which turns either comma-split key=value parts or a CSV pose file
 * into items, presence flags and an error text, and for Main::get_file_name, which builds image
 * names. Main::mode and Main::posFileName are static and shared, so SetUp points them at file mode
 * and a fixed file name before each fixture test. The fixture also silences Qt messages, writes
 * files into a temporary directory, builds kv-mode inputs with fromKv, and captures with output
 * what append writes. The tests check parsed values, defaults, flags, the exact error texts and
 * the exact CSV text that append produces.
 */
#include "kolm/input_struct.h"
#include "kolm/main.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

// Message handler that drops every Qt message, so the parser's log lines do not reach the test
// console.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Fixture for inputStruct tests, giving each test a temporary directory and silenced Qt logging.
class PosInput : public ::testing::Test {
protected:
    void SetUp() override {
        // Every file that write creates goes into this directory, so a test cannot go on without
        // it.
        ASSERT_TRUE(dir_.isValid());
        // The handler that was installed before is kept so that TearDown can put it back.
        previous_ = qInstallMessageHandler(quiet);
        // These statics are read by the parser, by append and by get_file_name. A pos file name of
        // "pos_F12.csv" makes the image names carry the middle number 012, which the output tests
        // expect.
        Main::mode = "file";
        Main::posFileName = "pos_F12.csv";
    }
    void TearDown() override { qInstallMessageHandler(previous_); }

    // Creates or truncates name in the temporary directory, writes content and returns the full
    // path. The default name matches Main::posFileName. The QFile closes when it leaves scope,
    // before the caller opens the path.
    QString write(const QByteArray& content, const QString& name = "pos_F12.csv") {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    // Trims the text and splits it on commas, so a trailing comma leaves one empty part that the
    // parser must accept. The mode defaults to "kv"; the tests pass "KV" to show that the mode
    // text is compared exactly.
    static inputStruct fromKv(const QString& text, const QString& mode = "kv") {
        return inputStruct(text.trimmed().split(","), mode);
    }

    // Returns the text that append writes for these poses, header line included.
    static QString output(const inputStruct& input, const std::vector<PosCal::Pose>& poses) {
        QString text;
        QTextStream out(&text);
        input.append(out, poses);
        return text;
    }

    QTemporaryDir dir_;
    QtMessageHandler previous_ = nullptr;
};

// Fixed pose whose values reappear in the expected output. Latitude and longitude are printed with
// 16 decimals, so 30.1 becomes 30.1000000000000014. The other fields get 6 decimals, and P_Roll_CC
// is the negated roll, -1.250000.
PosCal::Pose samplePose() {
    PosCal::Pose p;
    p.latitude = 30.1;
    p.longitude = -120.25;
    p.abs_height = 99.5f;
    p.rel_height = 49.5f;
    p.pitch = -45;
    p.roll = 1.25f;
    p.yaw = 90;
    return p;
}

}  // namespace

// A single kv input gives one item with image_count 1. Id is left at -1, and the gimbal defaults
// to pitch -90, roll 0 and yaw 0 while all three flags stay false.
TEST_F(PosInput, KeyValuePartsAndDefaults) {
    // The spaces are removed by trimmed, and the empty part after the last comma is skipped
    // without an error.
    const inputStruct in = fromKv(" Camera=2,Group=5,Lat=30.1,Lon=120.2,AbsAlt=100,RltAlt=50,Pitch=0,Roll=0,Yaw=90, ");
    ASSERT_TRUE(in.error.isEmpty()) << in.error.toStdString();
    EXPECT_EQ(in.image_count, 1);
    ASSERT_EQ(in.items.size(), 1u);
    const auto& it = in.items[0];
    EXPECT_EQ(it.Id, -1);
    EXPECT_EQ(it.Camera, 2);
    EXPECT_EQ(it.Group, 5);
    EXPECT_EQ(it.pose.latitude, 30.1);
    EXPECT_EQ(it.pose.yaw, 90);
    EXPECT_EQ(it.pose.pitch, 0);
    EXPECT_FALSE(in.has_gimbal);
    EXPECT_FALSE(in.has_image_pos);
    EXPECT_FALSE(in.has_servo);
    EXPECT_EQ(it.gimbal.pitch, -90);
    EXPECT_EQ(it.gimbal.roll, 0);
    EXPECT_EQ(it.gimbal.yaw, 0);

    // two "=" and a bare "Lon=" are ignored; a later key replaces an earlier one
    const inputStruct odd = fromKv("Camera=1,Lat=1=2,Lon=,Group=3,Group=4,=7,Servo=30");
    // "Lat=1=2" has two '=' and "Lon=" has no value, so neither key is stored. "=7" has an empty
    // key. Of Group=3 and Group=4, the later value is kept.
    EXPECT_FALSE(odd.kv.contains("Lat"));
    EXPECT_FALSE(odd.kv.contains("Lon"));
    EXPECT_EQ(odd.kv.value("Group"), "4");
    // Lat was dropped, so the latitude keeps its default of 0.
    EXPECT_EQ(odd.items[0].pose.latitude, 0);
    EXPECT_TRUE(odd.has_servo);
    EXPECT_EQ(odd.items[0].servo, 30);
}

// Once any X_ key is present, Pitch and Roll describe the gimbal and X_Yaw gives its yaw. X_Pitch
// and X_Roll then give the drone's angles, while Yaw stays the drone's yaw.
TEST_F(PosInput, KeyValueGimbalAndAngleKeys) {
    const inputStruct in = fromKv("Camera=3,Pitch=-30,X_Yaw=10,X_Pitch=2,Roll=4,Yaw=70");
    EXPECT_TRUE(in.has_gimbal);
    const auto& it = in.items[0];
    // The gimbal pitch is shifted by -90 from the given value: -30 - 90 = -120.
    EXPECT_EQ(it.gimbal.pitch, -120);
    EXPECT_EQ(it.gimbal.roll, 4);
    EXPECT_EQ(it.gimbal.yaw, 10);
    EXPECT_EQ(it.pose.pitch, 2);
    EXPECT_EQ(it.pose.roll, 0);
    EXPECT_EQ(it.pose.yaw, 70);

    // with an X_ key but no gimbal pitch the camera looks straight down
    const inputStruct noPitch = fromKv("Camera=3,X_Roll=1");
    // With no Pitch key the gimbal pitch stays at the -90 default, while X_Roll=1 sets the drone
    // roll.
    EXPECT_EQ(noPitch.items[0].gimbal.pitch, -90);
    EXPECT_EQ(noPitch.items[0].pose.roll, 1);

    // only the exact mode "kv" sets the presence flags
    const inputStruct other = fromKv("Camera=3,X_Yaw=10,Pitch=5,P_Lat=1,P_Lon=2,P_RltAlt=3,P_AbsAlt=4,P_Pitch=5,"
                                     "P_Roll=6,P_Yaw=7",
                                     "KV");
    // "KV" is not "kv", so no flags are set. Pitch=5 then stays the drone's pitch and the gimbal
    // keeps -90.
    EXPECT_FALSE(other.has_gimbal);
    EXPECT_FALSE(other.has_image_pos);
    EXPECT_EQ(other.items[0].pose.pitch, 5);
    EXPECT_EQ(other.items[0].gimbal.pitch, -90);
    // All seven P_ keys set has_image_pos and fill img_pose. P_RltAlt goes to rel_height and
    // P_AbsAlt to abs_height.
    const inputStruct ready = fromKv("Camera=3,P_Lat=1,P_Lon=2,P_RltAlt=3,P_AbsAlt=4,P_Pitch=5,P_Roll=6,P_Yaw=7");
    EXPECT_TRUE(ready.has_image_pos);
    EXPECT_EQ(ready.items[0].img_pose.rel_height, 3);
    EXPECT_EQ(ready.items[0].img_pose.abs_height, 4);
    EXPECT_EQ(ready.items[0].img_pose.roll, 6);
}

// Camera must be an integer from 1 to 5. With no Camera key the -1 default is refused, and after
// any error no items are kept.
TEST_F(PosInput, CameraNumbersOutsideTheRigAreRefused) {
    for (const char* text : {"Group=1", "Camera=0", "Camera=6", "Camera=-2", "Camera=two"}) {
        const inputStruct in = fromKv(text);
        EXPECT_FALSE(in.error.isEmpty()) << text;
        EXPECT_TRUE(in.items.empty()) << text;
    }
    // The first row (camera 5) is valid. The second row's camera 7 makes the error name both the
    // camera and that row's Id, 2.
    const inputStruct bad(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n1,5,1,0,0,0,0,0,0,0\n"
                                "2,7,1,0,0,0,0,0,0,0\n"));
    EXPECT_EQ(bad.error.toStdString(), "Camera 7 of image 2 is outside 1-5!");
}

// Columns are found by their header names, not by position. In the second file the X_ columns hold
// the drone's angles and Pitch, Roll and X_Yaw hold the gimbal's, as in kv mode.
TEST_F(PosInput, FileColumnsWithAndWithoutXAngles) {
    const inputStruct plain(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Servo\n"
                                  "7,1,3,30.5,120.5,100,50,1.5,-2.5,45,30\n"
                                  "8,2,3,30.5,120.5,100,50,0,0,0,60\n\n"));
    ASSERT_TRUE(plain.error.isEmpty()) << plain.error.toStdString();
    EXPECT_EQ(plain.image_count, 2);  // the trailing blank line is skipped
    EXPECT_FALSE(plain.has_gimbal);
    EXPECT_TRUE(plain.has_servo);
    // -1 means the header has no Debug column.
    EXPECT_EQ(plain.idx_debug, -1);
    EXPECT_EQ(plain.items[0].Id, 7);
    EXPECT_EQ(plain.items[0].pose.pitch, 1.5f);
    EXPECT_EQ(plain.items[0].pose.roll, -2.5f);
    EXPECT_EQ(plain.items[0].gimbal.pitch, -90);
    EXPECT_EQ(plain.items[1].servo, 60);

    const inputStruct x(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,X_Pitch,X_Roll,Yaw,Pitch,Roll,X_Yaw\n"
                              "1,3,1,30,120,100,50,1,2,3,10,20,30\n"));
    ASSERT_TRUE(x.error.isEmpty()) << x.error.toStdString();
    EXPECT_TRUE(x.has_gimbal);
    EXPECT_FALSE(x.has_servo);
    const auto& it = x.items[0];
    EXPECT_EQ(it.pose.pitch, 1);
    EXPECT_EQ(it.pose.roll, 2);
    EXPECT_EQ(it.pose.yaw, 3);
    // The gimbal pitch column holds 10, shifted by -90 to give -80.
    EXPECT_EQ(it.gimbal.pitch, -80);
    EXPECT_EQ(it.gimbal.roll, 20);
    EXPECT_EQ(it.gimbal.yaw, 30);
}

// Each case shows that a required column missing from the header is named in the error. A row
// shorter than the columns it needs is refused with its row number.
TEST_F(PosInput, UnusableFilesAreRefused) {
    struct Case {
        QByteArray content;
        std::string error;
    };
    // In the third case X_Pitch and X_Roll are present, so X_Yaw is also required. In the fourth
    // case the Debug column is the 11th, so 11 columns are needed while the row has only 10. In
    // the fifth case a blank line in the middle counts as row 2 with one column; only trailing
    // blank lines are skipped.
    const Case cases[] = {
        {"Id,Camera,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n1,1,0,0,0,0,0,0,0\n", "pos file has no Group column!"},
        {"Id,Camera,Group,Lat,Lon,AbsAlt,Pitch,Roll,Yaw\n1,1,1,0,0,0,0,0,0\n", "pos file has no RltAlt column!"},
        {"Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,X_Pitch,X_Roll,Yaw,Pitch,Roll\n1,1,1,0,0,0,0,0,0,0,0,0\n",
         "pos file has no X_Yaw column!"},
        {"Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Debug\n1,1,1,0,0,0,0,0,0,0\n",
         "pos file row 1 has 10 columns, 11 needed!"},
        {"Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n1,1,1,0,0,0,0,0,0,0\n\n2,1,1,0,0,0,0,0,0,0\n",
         "pos file row 2 has 1 columns, 10 needed!"},
    };
    for (const auto& c : cases) {
        const inputStruct in(write(c.content));
        EXPECT_EQ(in.error.toStdString(), c.error) << c.content.toStdString();
    }
    // A missing absolute path, a bare relative name and an empty file are each refused with some
    // error.
    EXPECT_FALSE(inputStruct(dir_.filePath("missing.csv")).error.isEmpty());
    EXPECT_FALSE(inputStruct(QString("pos_F12.csv")).error.isEmpty());
    EXPECT_FALSE(inputStruct(write("")).error.isEmpty());

    // ready-made poses need no pose or angle columns
    const inputStruct ready(write("Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw\n"
                                  "1,2,3,30,120,100,50,-90,2.5,10\n"));
    EXPECT_TRUE(ready.error.isEmpty()) << ready.error.toStdString();
    EXPECT_TRUE(ready.has_image_pos);
}

// The parser accepts a leading '+', leading zeros, exponents, a missing integer digit and -0.
// 3.4e38 still fits in a float, so it is accepted as well.
TEST_F(PosInput, NumberFieldsAreReadOrRefused) {
    // Accepted forms of numbers.
    const inputStruct in = fromKv("Camera=+2,Group=007,Lat=-1.5e1,Lon=.5,RltAlt=3.4e38,Yaw=-0");
    ASSERT_TRUE(in.error.isEmpty()) << in.error.toStdString();
    const auto& it = in.items.at(0);
    EXPECT_EQ(it.Camera, 2);
    EXPECT_EQ(it.Group, 7);
    EXPECT_EQ(it.pose.latitude, -15);
    EXPECT_EQ(it.pose.longitude, 0.5);
    EXPECT_EQ(it.pose.rel_height, 3.4e38f);

    // The first field in use that is not one ends the reading; nothing is kept.
    struct Case {
        QString text;
        std::string error;
    };
    // Parts are numbered from 1, and the error gives the key with the quoted text. 99999999999
    // overflows an int and NaN is refused. -1e40 is beyond the float range. In the last case the
    // second Lat replaces the first, and it fails before Camera is checked.
    const Case cases[] = {
        {"Camera=1,Lat=abc,Lon=x", "kv part 2 (Lat): \"abc\" is not a number!"},
        {"Camera=1,Group=99999999999", "kv part 2 (Group): \"99999999999\" is not an integer!"},
        {"Camera=1,Servo=NaN", "kv part 2 (Servo): \"NaN\" is not a number!"},
        {"Camera=1,Roll=-1e40", "kv part 2 (Roll): \"-1e40\" is out of range!"},
        {"Lat=1,Lat=2x,Camera=1", "kv part 2 (Lat): \"2x\" is not a number!"},
    };
    for (const auto& c : cases) {
        const inputStruct bad = fromKv(c.text);
        EXPECT_EQ(bad.error.toStdString(), c.error) << c.text.toStdString();
        EXPECT_TRUE(bad.items.empty());
        // On any error the item list is cleared and the image count is back to 0.
        EXPECT_EQ(bad.image_count, 0);
    }
    // A key that the calculation does not use is not read: with a ready-made
    // pose the drone's record is ignored.
    EXPECT_TRUE(fromKv("Camera=1,Lat=abc,P_Lat=1,P_Lon=2,P_RltAlt=3,P_AbsAlt=4,P_Pitch=5,P_Roll=6,P_Yaw=7")
                    .error.isEmpty());

    const inputStruct file(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Servo\n"
                                 "1,2,3,30,120,100,50,0,0,0,45\n"
                                 "2,2,3,30,120,100,50,0,0,0,inf\n"));
    EXPECT_EQ(file.error.toStdString(), "pos file line 3 column 11 (Servo): \"inf\" is not a number!");
    EXPECT_TRUE(file.items.empty());
}

// In file mode the input columns up to and including Debug are copied, and Notes after it is
// dropped. The quoted "a,b" is written without quotes, so it becomes two fields. Camera 2 and
// group 17 give Y_012_00017.JPG.
TEST_F(PosInput, FileOutputKeepsColumnsUpToDebug) {
    const inputStruct in(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Debug,Notes\n"
                               "1,2,17,30.1,120.2,100,50,0,0,90,\"a,b\",n1\n"));
    ASSERT_TRUE(in.error.isEmpty()) << in.error.toStdString();
    EXPECT_EQ(output(in, {samplePose()}).toStdString(),
              "Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw,Debug,FileName,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,"
              "P_Roll_CC,P_Roll,P_Pitch,P_Yaw\n"
              "1,2,17,30.1,120.2,100,50,0,0,90,a,b,Y_012_00017.JPG,30.1000000000000014,-120.2500000000000000,"
              "99.500000,49.500000,-1.250000,1.250000,-45.000000,90.000000\n");

    // With no Debug column no input columns are copied, only FileName and the computed pose.
    // Camera 5 gives the Z prefix.
    const inputStruct noDebug(write("Id,Camera,Group,Lat,Lon,AbsAlt,RltAlt,Pitch,Roll,Yaw\n"
                                    "1,5,3,30.1,120.2,100,50,0,0,90\n"));
    EXPECT_EQ(output(noDebug, {samplePose()}).toStdString(),
              "FileName,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Roll_CC,P_Roll,P_Pitch,P_Yaw\n"
              "Z_012_00003.JPG,30.1000000000000014,-120.2500000000000000,99.500000,49.500000,-1.250000,1.250000,"
              "-45.000000,90.000000\n");

    // Rows that already carry P_ columns keep their text as read (30, not 30.000…). Only FileName
    // and P_Roll_CC are added, and P_Roll_CC is the negated P_Roll: 2.5 gives -2.500000.
    const inputStruct ready(write("Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw,Debug\n"
                                  "1,1,3,30,120,100,50,-90,2.5,10,d\n"));
    EXPECT_EQ(output(ready, {ready.items[0].img_pose}).toStdString(),
              "Id,Camera,Group,P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Pitch,P_Roll,P_Yaw,Debug,FileName,P_Roll_CC\n"
              "1,1,3,30,120,100,50,-90,2.5,10,d,Q_012_00003.JPG,-2.500000\n");
}

// kv mode writes only the pose header and one pose line, without FileName. SetUp restores file
// mode for the next test.
TEST_F(PosInput, KeyValueOutputIsHeaderAndOneLine) {
    Main::mode = "kv";
    const inputStruct in = fromKv("Camera=2");
    EXPECT_EQ(output(in, {samplePose()}).toStdString(),
              "P_Lat,P_Lon,P_AbsAlt,P_RltAlt,P_Roll_CC,P_Roll,P_Pitch,P_Yaw\n"
              "30.1000000000000014,-120.2500000000000000,99.500000,49.500000,-1.250000,1.250000,-45.000000,"
              "90.000000\n");
}

// The cases expect a letter chosen by camera (1 Q, 2 Y, 3 X, 4 H, 5 Z), then a number, then the
// group padded to five digits. The number comes from the pos file name after its last '_' and
// before its first '.', with one leading letter skipped. It is padded to three digits and becomes
// 0 when the rest is not a number: "F12" gives 012 but "AB7" gives 000. Wider values such as 1234
// and 123456 are kept whole.
TEST(ImageFileName, NumberFromThePosFileName) {
    struct Case {
        const char* posFile;
        int camera, group;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/pos_F12.csv", 2, 17, "Y_012_00017.JPG"},
        {"/data/flight_007.csv", 1, 0, "Q_007_00000.JPG"},
        {"/data/flight_A7.txt", 3, 12345, "X_007_12345.JPG"},
        {"/data/flight_AB7.csv", 4, 1, "H_000_00001.JPG"},
        {"/data/a_b_3.tar.gz", 5, 2, "Z_003_00002.JPG"},
        {"/data/plain.csv", 1, 2, "Q_000_00002.JPG"},
        {"/data/x_1234.csv", 1, 123456, "Q_1234_123456.JPG"},
    };
    for (const auto& c : cases) {
        Main::posFileName = c.posFile;
        EXPECT_EQ(Main::get_file_name(c.camera, c.group).toStdString(), c.expected) << c.posFile;
    }
    // A camera outside 1 to 5 gives an empty name.
    EXPECT_TRUE(Main::get_file_name(0, 1).isEmpty());
    EXPECT_TRUE(Main::get_file_name(6, 1).isEmpty());
}
