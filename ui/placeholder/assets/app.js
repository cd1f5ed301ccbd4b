// Placeholder dashboard: shows whether the node's API answers.
const line = document.getElementById("health");
fetch("/health")
  .then((r) => r.json())
  .then((body) => {
    line.textContent = body.status === "ok" ? "The node answers." : "The node answered oddly.";
  })
  .catch(() => {
    line.textContent = "The node does not answer.";
  });
