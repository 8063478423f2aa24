#include "vantor/tessim/cmd/launcher/window/window.h"

#define GL_SILENCE_DEPRECATION
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cfloat>

#include "qarn/logging.h"

namespace vantor::launcher {

namespace {

constexpr int kWidth = 600;
constexpr int kHeight = 350;
constexpr const char* kTitle = "Zarvo QD Launcher";
// Input takes a few frames to settle (a click, then the state it changed); afterwards the
// loop sleeps until the next event, waking now and then as a safety net.
constexpr int kFramesAfterEvent = 3;
constexpr double kIdleWaitSeconds = 1.0;

// Builds the window's layout; true when "Exit" was chosen.
bool loop(Launcher& l) {
  bool exit = false;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_MenuBar |
                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("launcher", nullptr, flags);
  if (ImGui::BeginMenuBar()) {
    if (ImGui::MenuItem("Exit")) exit = true;
    // An item straight in the menu bar draws no shortcut text of its own.
    ImGui::TextDisabled("Ctrl+X");
    if (ImGui::BeginMenu("File")) {
      if (ImGui::MenuItem("Create an empty database")) l.createdb();
      ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
  }

  const std::vector<std::string>& list = l.dbList();
  int selected = l.selectedDb();
  bool have = selected >= 0 && selected < static_cast<int>(list.size());
  ImGui::SetNextItemWidth(100);
  if (ImGui::BeginCombo("Select a database", have ? list[selected].c_str() : "")) {
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
      bool current = i == selected;
      if (ImGui::Selectable(list[i].c_str(), current) && !current) {
        l.dbchange(i);
        break;  // the list may have changed
      }
      if (current) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  if (list.empty()) {
    ImGui::SameLine();
    ImGui::TextDisabled("none in data: File > Create an empty database");
  }
  ImGui::Dummy(ImVec2(50, 20));
  bool stopped = l.stopped();
  ImGui::BeginDisabled(!stopped || list.empty());
  if (ImGui::Button("Start server")) l.onStart();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(stopped);
  if (ImGui::Button("Stop server")) l.onStop();
  ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(50, 20));
  ImGui::InputTextMultiline("##InputTextMultiline", &l.messageText(), ImVec2(-FLT_MIN, -FLT_MIN));
  ImGui::End();
  return exit;
}

void glfwError(int code, const char* text) { QLOGF("GLFW error %d: %s", code, text); }

}  // namespace

int RunWindow(Launcher& l) {
  glfwSetErrorCallback(glfwError);
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, kTitle, nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  // The server task wakes the loop when its server has ended, so the buttons follow.
  l.setChanged([] { glfwPostEmptyEvent(); });

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing written into the served directory
  ImGui::StyleColorsDark();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  int frames = kFramesAfterEvent;
  bool exit = false;
  while (!exit && !glfwWindowShouldClose(window)) {
    if (frames > 0) {
      glfwPollEvents();
      --frames;
    } else {
      glfwWaitEventsTimeout(kIdleWaitSeconds);
      frames = kFramesAfterEvent - 1;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    exit = loop(l);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  // The server ends before the process: a save of a running request is not cut off.
  l.setChanged(nullptr);
  l.exit();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace vantor::launcher
