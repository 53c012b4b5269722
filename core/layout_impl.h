#pragma once
// Implementation of layout() (template); filled in with the history walk.
