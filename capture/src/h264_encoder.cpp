/*
 * Compresses I420 pictures to H.264 with OpenH264, one picture per encode call. The library
 * encoder is created on the first call, initialised with that picture's size and reconfigured in
 * place when a later picture differs; the remembered size decides which of these happens. The
 * resulting NAL units are gathered into one frame that the caller owns. Failures come back as a
 * CaptureError, while a picture without output gives an empty optional.
 */
#include "korvane/capture/encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace korvane::capture {

struct H264Encoder::Instance {
  ISVCEncoder* encoder = nullptr;
  // Empty until the first setup has fully succeeded, which is what selects InitializeExt over a
  // mere parameter change.
  std::optional<PictureSize> previous_size;

  // Needs a non-null encoder: encode() builds an Instance only once the library has handed one
  // over.
  ~Instance() {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

namespace {

CaptureError failed(const char* call, long result) {
  return CaptureError::encoder(std::string(call) + " fehlgeschlagen (" + std::to_string(result) + ")");
}

// There is one temporal and one spatial layer, so that layer carries the same size, frame rate and
// bitrate as the whole stream.
void set_parameters(SEncParamExt& p, PictureSize size, std::uint32_t fps, std::uint32_t bitrate) {
  const auto width = static_cast<int>(size.width);
  const auto height = static_cast<int>(size.height);
  const auto rate = static_cast<int>(bitrate);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = rate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = rate;
  layer.iMaxSpatialBitrate = rate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_5_1;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  // These tags must match the BT.709 limited-range values that the conversion to I420 writes, or
  // players would show shifted colours.
  layer.bVideoSignalTypePresent = true;
  layer.bFullRange = false;
  layer.bColorDescriptionPresent = true;
  layer.uiColorPrimaries = 1;            // BT.709
  layer.uiTransferCharacteristics = 13;  // IEC 61966-2-1 (sRGB)
  layer.uiColorMatrix = 1;               // BT.709
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // Counted in pictures, not time: at 30 fps this is 150 pictures, which is five seconds only if
  // the full rate arrives.
  p.uiIntraPeriod = 5 * fps;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
}

}  // namespace

H264Encoder::H264Encoder(std::uint32_t fps, std::uint32_t bitrate)
    : fps_(fps), bitrate_(std::min(bitrate, kMaxH264Bitrate)) {}

H264Encoder::~H264Encoder() = default;

std::expected<std::optional<EncodedFrame>, CaptureError> H264Encoder::encode(const I420Picture& picture,
                                                                             bool force_keyframe,
                                                                             std::chrono::nanoseconds elapsed) {
  if (!instance_) {
    ISVCEncoder* encoder = nullptr;
    if (const int rc = WelsCreateSVCEncoder(&encoder); rc != 0 || encoder == nullptr) {
      return std::unexpected(failed("WelsCreateSVCEncoder", rc));
    }
    instance_ = std::make_unique<Instance>();
    instance_->encoder = encoder;
  }
  ISVCEncoder* encoder = instance_->encoder;
  // On a fresh instance this does nothing: its first picture is an IDR picture anyway.
  if (force_keyframe) encoder->ForceIntraFrame(true);

  const PictureSize size{picture.width, picture.height};
  if (instance_->previous_size != size) {
    // Checks the longer and the shorter side, so portrait pictures pass too; a refusal comes
    // before any reconfiguration, so the encoder keeps its earlier size.
    if (std::max(size.width, size.height) > kMaxPictureLongSide ||
        std::min(size.width, size.height) > kMaxPictureShortSide) {
      return std::unexpected(CaptureError::encoder("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
    }
    SEncParamExt params;
    std::memset(&params, 0, sizeof params);
    if (const int rc = encoder->GetDefaultParams(&params); rc != 0) return std::unexpected(failed("GetDefaultParams", rc));
    set_parameters(params, size, fps_, bitrate_);
    if (!instance_->previous_size) {
      if (const int rc = encoder->InitializeExt(&params); rc != 0) return std::unexpected(failed("InitializeExt", rc));
      int trace = 0;
      if (const int rc = encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
        return std::unexpected(failed("SetOption(TRACE_LEVEL)", rc));
      }
      int format = videoFormatI420;
      if (const int rc = encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
        return std::unexpected(failed("SetOption(DATAFORMAT)", rc));
      }
    } else {
      if (const int rc = encoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
        return std::unexpected(failed("SetOption(SVC_ENCODE_PARAM_EXT)", rc));
      }
      // Pictures of the old size cannot serve as references for the new one, so the next picture
      // starts afresh.
      encoder->ForceIntraFrame(true);
    }
    // Recorded last: if a step above fails, the next picture runs the whole setup again.
    instance_->previous_size = size;
  }

  SSourcePicture source;
  std::memset(&source, 0, sizeof source);
  source.iColorFormat = videoFormatI420;
  // The planes are taken as tightly packed, without row padding: a width of 1920 means strides of
  // 1920, 960 and 960.
  source.iStride[0] = static_cast<int>(size.width);
  source.iStride[1] = source.iStride[2] = static_cast<int>(size.width / 2);
  // OpenH264 only reads the planes.
  source.pData[0] = const_cast<unsigned char*>(picture.y.data());
  source.pData[1] = const_cast<unsigned char*>(picture.u.data());
  source.pData[2] = const_cast<unsigned char*>(picture.v.data());
  source.iPicWidth = static_cast<int>(size.width);
  source.iPicHeight = static_cast<int>(size.height);
  source.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (const int rc = encoder->EncodeFrame(&source, &info); rc != 0) return std::unexpected(failed("EncodeFrame", rc));
  // Other types, such as a skipped picture, carry nothing to send and are no error.
  if (info.eFrameType != videoFrameTypeIDR && info.eFrameType != videoFrameTypeI && info.eFrameType != videoFrameTypeP &&
      info.eFrameType != videoFrameTypeIPMixed) {
    return std::nullopt;
  }

  EncodedFrame frame{.data = {},
                     .codec = kH264Codec,
                     .width = size.width,
                     .height = size.height,
                     .keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI};
  // The clamp keeps a negative size from turning into a huge unsigned reservation.
  frame.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t layer_bytes = 0;
    // A layer's NAL units lie back to back, so lengths 20, 8 and 500 mean 528 bytes from pBsBuf.
    for (int n = 0; n < layer.iNalCount; ++n) layer_bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    // Copied because the buffer stays the encoder's and is reused by later pictures.
    frame.data.insert(frame.data.end(), layer.pBsBuf, layer.pBsBuf + layer_bytes);
  }
  if (frame.data.empty()) return std::nullopt;
  return frame;
}

}  // namespace korvane::capture
