export default function Home() {
  return (
    <>
      <h1>Quorvi</h1>
      <p>A modern network debugging tool powered by Quorvi Core</p>
    </>
  );
}
