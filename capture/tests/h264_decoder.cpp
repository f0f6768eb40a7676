/*
 * Gives tests the decoded picture, its colour description and its tightly packed luma for one
 * access unit. The codec context lives as long as the decoder, so later units can refer to earlier
 * ones.
 */
#include "h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace korvane::capture::testing {

struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // These functions accept null pointers, so a half-built state can be destroyed too.
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  // Frame threading would delay output, but decode() expects the picture right after its packet.
  state_->context->thread_count = 1;
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

// Defined here because State is incomplete in the header.
H264Decoder::~H264Decoder() = default;

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> padded(access_unit.begin(), access_unit.end());
  // libavcodec may read beyond the data, so zeroed padding follows it. The packet size leaves it
  // out.
  padded.resize(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(access_unit.size());
  if (avcodec_send_packet(state_->context, state_->packet) < 0) return std::nullopt;
  if (avcodec_receive_frame(state_->context, state_->frame) < 0) return std::nullopt;
  const AVFrame* f = state_->frame;
  const AVCodecContext* c = state_->context;
  DecodedPicture p{.width = f->width,
                   .height = f->height,
                   .keyframe = f->key_frame != 0,
                   .profile = c->profile & ~FF_PROFILE_H264_CONSTRAINED,
                   .level = c->level,
                   .primaries = av_color_primaries_name(f->color_primaries),
                   .transfer = av_color_transfer_name(f->color_trc),
                   .matrix = av_color_space_name(f->colorspace),
                   .range = av_color_range_name(f->color_range),
                   .y = {}};
  p.y.resize(static_cast<std::size_t>(f->width) * f->height);
  for (int row = 0; row < f->height; ++row) {
    // Copied by row, since linesize may exceed the width.
    std::memcpy(p.y.data() + static_cast<std::size_t>(row) * f->width, f->data[0] + row * f->linesize[0],
                static_cast<std::size_t>(f->width));
  }
  // Releases the decoder's buffers; the luma is already copied.
  av_frame_unref(state_->frame);
  return p;
}

}  // namespace korvane::capture::testing
