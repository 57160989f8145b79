// The roll-back of a set-up made of steps: each step that succeeded leaves
// its undo here, and a set-up that gives up half-way undoes them, last first,
// on its way out; one that finishes keeps them all.
#pragma once

template <int Capacity>
class Rollback {
public:
    typedef void (*Undo)(void* what);

    Rollback() = default;
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        while (count_ > 0) {
            --count_;
            steps_[count_].undo(steps_[count_].what);
        }
    }

    // `undo(what)` runs if the set-up gives up after this step. The set-up
    // that uses it knows how many steps it has: one more is a fault in it.
    void push(Undo undo, void* what) {
        if (count_ == Capacity) __builtin_trap();
        steps_[count_++] = {undo, what};
    }
    // The set-up is complete: nothing is undone.
    void keep() { count_ = 0; }

private:
    struct Step {
        Undo undo;
        void* what;
    };
    Step steps_[Capacity] = {};
    int count_ = 0;
};
