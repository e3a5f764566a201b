// The audio set-up the API tests write into their orv.json: the internal
// module with a 16 kHz mono microphone (20 ms frames read every 10 ms) and
// speaker, as one member of "audio_config".
#ifndef ORV_TESTS_SUPPORT_AUDIO_SETUP_H_
#define ORV_TESTS_SUPPORT_AUDIO_SETUP_H_

namespace orv::test {

inline constexpr char kAudioMember[] = R"({"module_type":"internal","push_frame_time_len":100,
    "mic":{"name":"builtin","sample_rate":16000,"bits_per_sample":16,"channels":1,"cei_frame_time_len":20,
           "recording_interval":10},
    "speaker":{"name":"spk","sample_rate":16000,"bits_per_sample":16,"channels":1,"volume":80}})";

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_AUDIO_SETUP_H_
