#pragma once
// A CMYK JPEG as libjpeg writes it (with Adobe's marker, inverted values),
// stored as CMYK or as YCCK. Header-only, so that benchmarks built without
// the tests use it too; the caller links libjpeg.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>
#include <opencv2/core.hpp>

namespace testsupport {

inline std::string cmykJpeg(const cv::Mat& cmyk, J_COLOR_SPACE stored = JCS_CMYK) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(cmyk.cols);
    info.image_height = static_cast<JDIMENSION>(cmyk.rows);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(cmyk.ptr(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    free(out);
    return bytes;
}

}  // namespace testsupport
