// The parameters of one dialog, and the wake-word and hot-word records it
// carries.
//
// DialogConfig is filled by the API layer from a start request, copied by
// the dialog engine into its own field and into the new dialog, and copied
// again by the speech engine when it starts. Fixed-size texts keep at most
// their size - 1 bytes; the application key and token are held whole.
//
// orv::List is the circular doubly linked list (with a sentinel node) that
// holds the hot words and wake words.
//
// Thread-safety: plain values with one owner at a time. Copies share their
// RefString texts, which is safe across threads.
#ifndef ORV_ENGINE_DIALOG_CONFIG_H_
#define ORV_ENGINE_DIALOG_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/text_utils.h"
#include "engine/vad_modes.h"

namespace orv {

template <typename T>
class List {
 private:
  struct NodeBase {
    NodeBase* prev;
    NodeBase* next;
  };
  struct Node : NodeBase {
    explicit Node(const T& element) : value(element) {}
    T value;
  };

  template <typename V, typename B>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iterator() = default;
    explicit Iterator(B* node) : node_(node) {}
    template <typename OV, typename OB>
    Iterator(const Iterator<OV, OB>& other) : node_(other.node_) {}  // NOLINT: iterator to const_iterator

    reference operator*() const { return static_cast<Node*>(const_cast<NodeBase*>(node_))->value; }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      node_ = node_->next;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      node_ = node_->next;
      return before;
    }
    Iterator& operator--() {
      node_ = node_->prev;
      return *this;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }
    bool operator!=(const Iterator& other) const { return node_ != other.node_; }

   private:
    friend class List;
    template <typename, typename>
    friend class Iterator;
    B* node_ = nullptr;
  };

 public:
  using iterator = Iterator<T, NodeBase>;
  using const_iterator = Iterator<const T, const NodeBase>;

  List() { sentinel_.prev = sentinel_.next = &sentinel_; }
  List(const List& other) : List() {
    for (const T& element : other) PushBack(element);
  }
  // Assigns the elements pairwise, then appends the remaining source elements
  // or erases the surplus.
  List& operator=(const List& other) {
    if (this == &other) return *this;
    iterator mine = begin();
    const_iterator theirs = other.begin();
    for (; mine != end() && theirs != other.end(); ++mine, ++theirs) *mine = *theirs;
    for (; theirs != other.end(); ++theirs) PushBack(*theirs);
    while (mine != end()) mine = Erase(mine);
    return *this;
  }
  virtual ~List() { Clear(); }

  // Destroys every element; the list is then empty.
  void Clear() {
    while (!empty()) Erase(begin());
  }
  // Links a copy of `element` in front of `position` (in front of end():
  // appended) and answers the new node.
  iterator Insert(iterator position, const T& element) {
    Node* node = new Node(element);
    NodeBase* next = position.node_;
    node->prev = next->prev;
    node->next = next;
    next->prev->next = node;
    next->prev = node;
    ++size_;
    return iterator(node);
  }
  // Destroys the element at `position` and answers the node after it.
  iterator Erase(iterator position) {
    NodeBase* node = position.node_;
    if (node == &sentinel_) return end();
    NodeBase* next = node->next;
    node->prev->next = next;
    next->prev = node->prev;
    delete static_cast<Node*>(node);
    --size_;
    return iterator(next);
  }
  void PushBack(const T& element) { Insert(end(), element); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  iterator begin() { return iterator(sentinel_.next); }
  iterator end() { return iterator(&sentinel_); }
  const_iterator begin() const { return const_iterator(sentinel_.next); }
  const_iterator end() const { return const_iterator(&sentinel_); }

 private:
  NodeBase sentinel_;
  size_t size_ = 0;
};

// A wake word: its name, type (-1 unset, 0 main, 1 action) and switch.
class Wuw {
 public:
  static constexpr size_t kNameSize = 32;
  static constexpr int32_t kTypeUnset = -1;
  static constexpr int32_t kTypeMain = 0;
  static constexpr int32_t kTypeAction = 1;

  Wuw() = default;

  void Reset() {
    type_ = kTypeUnset;
    enabled_ = false;
  }
  // A null or empty name keeps the old one.
  void SetName(const char* name);
  void SetType(int32_t type) { type_ = type; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  const char* GetName() const { return name_; }
  int32_t GetType() const { return type_; }
  bool IsEnabled() const { return enabled_; }

  // Takes "type" (-1 when absent) and "word" (empty when absent) from a
  // keyword JSON text and clears the switch. False, with the record
  // unchanged, when the text is null or not JSON.
  bool ParseJson(const char* text);

 private:
  char name_[kNameSize] = {};
  int32_t type_ = kTypeUnset;
  bool enabled_ = false;
};

// A word the recognition should favour.
class Hotword {
 public:
  // Stores the word; false for a null text (nothing stored) or an empty one.
  bool SetName(const char* word);
  const char* GetName() const { return word_.c_str(); }

 private:
  RefString word_;
};

class DialogConfig {
 public:
  static constexpr size_t kUuidSize = 64;
  static constexpr size_t kNameSize = 32;
  static constexpr size_t kLocationSize = 16;
  static constexpr int kLocationLevels = 3;
  static constexpr size_t kPathSize = 256;
  static constexpr int kCarriedValueCount = 6;

  DialogConfig();
  // Copies every field; time-outs below 1 become -1 in the copy.
  DialogConfig(const DialogConfig& other);
  DialogConfig& operator=(const DialogConfig& other);
  ~DialogConfig() = default;

  // A negative time-out is refused (logged); 0 asks for the configured value.
  void SetVadFrontTimeout(int32_t ms);
  void SetVadBackTimeout(int32_t ms);
  void SetVadMode(int32_t mode) { vad_mode_ = mode; }
  // Performance measurement: no application key sets it; tests and tools
  // do. `list_path` (the test list, cut to the path size) may be null.
  void SetPerformanceMode(bool on, const char* list_path);
  // Flags take the lowest bit.
  void SetEnableHint(int32_t flag) { enable_hint_ = (flag & 1) != 0; }
  void SetEnableGenderDetection(int32_t flag) { enable_gender_detection_ = (flag & 1) != 0; }
  void SetKwsZubUpload(int32_t flag) { kws_zubupload_ = (flag & 1) != 0; }
  void SetVadInZubUpload(int32_t flag) { vad_in_zubupload_ = (flag & 1) != 0; }

  // A null or empty uuid keeps the old one.
  void SetUuid(const char* uuid);
  // Gives the dialog a fresh uuid when it has none.
  void CheckUuid();
  void GenerateUuid();
  void SetActionType(const char* type);
  void SetModel(const char* model);
  // Drops the text's first line feed when that is its last character.
  void SetText2ActionExInfo(const char* info);
  void SetHotwords(const orv::List<orv::Hotword>& hotwords) { hotwords_ = hotwords; }
  // No component sets these two: the speech-output flag and the wake words
  // travel with their defaults. Tests set them to drive their readers.
  void SetDoSiOut(bool on) { do_si_out_ = on; }
  // Nothing sets the dialect either (4 by default); tests set it.
  void SetDialect(int32_t dialect) { dialect_ = dialect; }
  void SetWuws(const orv::List<orv::Wuw>& wuws) { wuws_ = wuws; }
  // A null or empty text clears the user data.
  void SetUserData(const char* user_data);
  void SetAppKey(const char* key);
  void SetToken(const char* token);

  int32_t GetVadFrontTimeout() const { return vad_front_timeout_; }
  int32_t GetVadBackTimeout() const { return vad_back_timeout_; }
  int32_t GetVadMode() const { return vad_mode_; }
  bool IsEnableCloudVad() const { return enable_cloud_vad_; }
  bool IsEnableGenderDetection() const { return enable_gender_detection_; }
  bool IsDoSiOut() const { return do_si_out_; }
  bool IsEnableDialog() const { return enable_dialog_; }
  bool IsEnableHint() const { return enable_hint_; }
  bool IsKwsZubUpload() const { return kws_zubupload_; }
  bool IsAecKwsZubUpload() const { return aec_kws_zubupload_; }
  bool IsVadInZubUpload() const { return vad_in_zubupload_; }
  bool IsEnableAwakeTail() const { return awake_tail_; }
  bool IsPerformanceMode() const { return performance_mode_; }
  int32_t GetWuwSuspThres() const { return wuw_susp_thres_; }
  int32_t GetDialect() const { return dialect_; }
  int32_t GetNetworkType() const { return network_type_; }
  int32_t GetFieldMode() const { return field_mode_; }
  const orv::List<orv::Hotword>& GetHotwords() const { return hotwords_; }
  const orv::List<orv::Wuw>& GetWuws() const { return wuws_; }
  // The six values carried with the record (16000, 50, 0, 0, 0, 2 by
  // default); nothing in the dialog engine reads them.
  int32_t GetCarriedValue(int index) const;
  const char* GetVoice() const { return voice_.c_str(); }
  const char* GetFormat() const { return format_.c_str(); }
  const char* GetAppKey() const { return app_key_.c_str(); }
  const char* GetToken() const { return token_.c_str(); }
  const char* GetUuid() const { return uuid_; }
  const char* GetWuwModel() const { return wuw_model_; }
  const char* GetModel() const { return model_; }
  // Levels 0 to 2; null (logged) for any other.
  const char* GetLocationLevel(int level) const;
  const char* GetVprServiceId() const { return vpr_service_id_; }
  const char* GetVprGroupId() const { return vpr_group_id_; }
  const char* GetTaskId() const { return task_id_; }
  const char* GetActionType() const { return action_type_; }
  const char* GetPerformanceFile() const;
  // Null when there is none.
  const char* GetUserData() const { return has_user_data_ ? user_data_.c_str() : nullptr; }
  const std::string& GetText2ActionExInfo() const { return text2action_ex_info_; }

 private:
  void CopyFrom(const DialogConfig& other);

  int32_t vad_front_timeout_ = -1;
  int32_t vad_back_timeout_ = -1;
  int32_t vad_mode_ = kVadModeWuwFirst;
  bool enable_cloud_vad_ = false;
  bool enable_gender_detection_ = false;
  bool do_si_out_ = false;
  bool enable_dialog_ = false;
  bool enable_hint_ = false;
  bool kws_zubupload_ = false;
  bool aec_kws_zubupload_ = false;
  bool vad_in_zubupload_ = false;
  bool awake_tail_ = false;
  bool performance_mode_ = false;
  int32_t wuw_susp_thres_ = 0;
  int32_t dialect_ = 4;
  int32_t network_type_ = 5;
  int32_t field_mode_ = 0;
  orv::List<orv::Hotword> hotwords_;
  orv::List<orv::Wuw> wuws_;
  int32_t carried_[kCarriedValueCount] = {16000, 50, 0, 0, 0, 2};
  RefString voice_;
  RefString format_;
  RefString app_key_;
  RefString token_;
  char uuid_[kUuidSize] = {};
  char wuw_model_[kNameSize] = {};
  char model_[kNameSize] = {};
  char location_levels_[kLocationLevels][kLocationSize] = {};
  char vpr_service_id_[kNameSize] = {};
  char vpr_group_id_[kNameSize] = {};
  char task_id_[kUuidSize] = {};
  char action_type_[kNameSize] = {};
  char performance_file_[kPathSize] = {};
  bool has_user_data_ = false;
  std::string user_data_;
  std::string text2action_ex_info_;
};

}  // namespace orv

#endif  // ORV_ENGINE_DIALOG_CONFIG_H_
