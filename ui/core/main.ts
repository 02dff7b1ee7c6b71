import "../assets/theme.css";
import { mount } from "svelte";
import App from "./App.svelte";

const target = document.getElementById("app");
if (!target) throw new Error("mount element #app is missing");
mount(App, { target });
