#include "write/image_codec.h"

namespace vornelle {

std::variant<DecodedImage, CodecError> decode_image(const std::string&) { return CodecError{"Not implemented"}; }

std::variant<std::string, CodecError> encode_jpeg(const DecodedImage&, int) { return CodecError{"Not implemented"}; }

}  // namespace vornelle
